// `tarv start`, `service-restart` and `stop` against a systemctl stand-in that
// really launches the unit's `tarv run`: the readiness wait sees the runtime
// that systemd would report, and stop ends it.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "config/config_file.hpp"
#include "config/initial_config.hpp"
#include "fakes/background_tarv.hpp"
#include "fakes/routed_http_server.hpp"
#include "fakes/tarv_process.hpp"
#include "fakes/tool_standins.hpp"
#include "operations/systemd_unit.hpp"
#include "test_support.hpp"
#include "util/json_file.hpp"
#include "util/process_identity.hpp"

namespace tarv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class StartCommand : public testing::Test {
 protected:
  StartCommand() {
    // Service and worker; the worker finds nothing to do at its service.
    Json config = initial_config(home);
    config["role"] = "both";
    config["port"] = free_loopback_port();
    config["serviceUrl"] = service.url();
    save_config(home, config);
    // The unit as installed: it runs the release behind `current`.
    fs::create_directories(home / "current");
    fs::create_symlink(tarv_binary(), home / "current" / "tarv");
    const fs::path unit_dir = user_home / ".config" / "systemd" / "user";
    fs::create_directories(unit_dir);
    write_file(unit_dir / unit, service_unit_text(home, home / "current" / "tarv", "/usr/bin:/bin"));
    tools.run_user_unit(unit);
  }

  std::map<std::string, std::string> env() const {
    return {{"HOME", user_home.string()},
            {"TARV_HOME", home.string()},
            {"PATH", tools.path_value()},
            {"XDG_RUNTIME_DIR", "/run/user/test"}};
  }
  TarvRun tarv(const std::vector<std::string>& args, std::chrono::milliseconds deadline = 30s) {
    return run_tarv(args, env(), deadline);
  }
  // What the launched runtimes wrote: the unit's journal.
  std::string journal() const {
    const fs::path log = user_home / ".fake-tools" / (unit + ".log");
    return fs::exists(log) ? read_file(log) : std::string();
  }
  Json read(const std::string& name) const { return read_json_file(home / name).value_or(Json()); }

  TempDir root;
  fs::path home = root / "tarv home";  // the space tests the unit file's quoting
  fs::path user_home = root / "user";
  std::string unit = service_unit_name(home);
  ToolStandins tools{user_home, root / "bin", {"systemctl"}};
  RoutedHttpServer service;
  LaunchedUnits launched{tools};  // first to go: kills and reaps what is left
};

TEST_F(StartCommand, StartWaitsForTheLaunchedRuntimeRestartReplacesItStopEndsIt) {
  const TarvRun started = tarv({"start"});
  ASSERT_EQ(started.status, 0) << started.err << journal();
  EXPECT_EQ(started.out, "Tarv started. Run tarv status to see repositories and reviews.\n");
  ASSERT_EQ(tools.launched_pids().size(), 1u);
  const pid_t first = tools.launched_pids()[0];
  EXPECT_EQ(read("ready.json"), (Json{{"pid", first}, {"version", "0.3.1"}}));
  EXPECT_EQ(check_process_identity(home / "runtime.lock"), static_cast<std::uint32_t>(first));
  // It runs as the unit says: its own session, the unit's environment.
  EXPECT_EQ(::getsid(first), first);
  const std::string environ = read_file("/proc/" + std::to_string(first) + "/environ");
  EXPECT_NE(environ.find('\0' + ("TARV_HOME=" + home.string()) + '\0'), std::string::npos);
  EXPECT_NE(environ.find(("PATH=" + (home / "current").string() + ":/usr/bin:/bin") + '\0'), std::string::npos);

  // Starting a running unit launches nothing new.
  EXPECT_EQ(tarv({"start"}).status, 0);
  EXPECT_EQ(tools.launched_pids().size(), 1u);

  const TarvRun restarted = tarv({"service-restart"});
  ASSERT_EQ(restarted.status, 0) << restarted.err << journal();
  EXPECT_EQ(restarted.out, "Tarv restarted with the saved configuration.\n");
  EXPECT_EQ(launched.wait_exit(first), 0);
  ASSERT_EQ(tools.launched_pids().size(), 2u);
  const pid_t second = tools.launched_pids()[1];
  EXPECT_EQ(read("ready.json")["pid"], second);

  const TarvRun stopped = tarv({"stop"});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "Tarv stopped. Run tarv start when you are ready.\n");
  EXPECT_EQ(launched.wait_exit(second), 0) << journal();
  EXPECT_FALSE(fs::exists(home / "ready.json"));
  EXPECT_FALSE(fs::exists(home / "runtime.lock"));
  EXPECT_EQ(read("worker-status.json")["state"], "stopped");
  EXPECT_EQ(tools.launched_pids().size(), 2u);
}

TEST_F(StartCommand, StopOfTheUnitNamesATarvRunThatGoesOnRunning) {
  // Tarv runs in a terminal, not as the unit: stopping the unit ends nothing.
  BackgroundTarv run({"run"}, env());
  ASSERT_TRUE(run.wait_for_output("Press Ctrl-C to stop.\n")) << run.err();
  const std::string pid = std::to_string(run.pid());
  const TarvRun stopped = tarv({"stop"});
  EXPECT_EQ(stopped.status, 1);
  EXPECT_EQ(stopped.out, "");
  EXPECT_EQ(stopped.err, "Error: The Tarv service is stopped, but Tarv still runs here as tarv run (pid " + pid +
                             "): stop it with Ctrl-C in its terminal or kill -TERM " + pid + ".\n");
  EXPECT_TRUE(pid_alive(run.pid()));
  EXPECT_TRUE(tools.launched_pids().empty());

  run.signal(SIGTERM);
  ASSERT_EQ(run.wait_exit(), 0) << run.err();
  const TarvRun after = tarv({"stop"});
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(after.out, "Tarv stopped. Run tarv start when you are ready.\n");
}

TEST_F(StartCommand, RuntimeThatEndsAtOnceFailsTheReadinessWait) {
  // Another live process holds the runtime lock, so `tarv run` refuses at once.
  const Json lock{{"pid", ::getpid()},
                  {"start", process_start_time(static_cast<std::uint32_t>(::getpid())).value()},
                  {"nonce", std::string(32, '0')}};
  write_json_file(home / "runtime.lock", lock);

  const TarvRun started = tarv({"start"}, 60s);  // the wait gives up after 30 s
  EXPECT_EQ(started.status, 1);
  EXPECT_EQ(started.out, "");
  EXPECT_EQ(started.err, "Error: Tarv did not finish starting\n");
  ASSERT_EQ(tools.launched_pids().size(), 1u);
  EXPECT_EQ(launched.wait_exit(tools.launched_pids()[0]), 1);
  EXPECT_NE(journal().find("Tarv is running, or its runtime lock needs inspection."), std::string::npos)
      << journal();
  EXPECT_EQ(read("runtime.lock"), lock);
  EXPECT_FALSE(fs::exists(home / "ready.json"));
}

}  // namespace
}  // namespace tarv::test
