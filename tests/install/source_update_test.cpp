// A build from source installed, set up with an enrolled repository, then
// updated the way README.md tells an operator to, to a second build of the same
// version: with a user manager that runs the service, and without one, where
// Tarv runs as `tarv run`.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "config/config_file.hpp"
#include "config/initial_config.hpp"
#include "fakes/background_tarv.hpp"
#include "fakes/fake_github.hpp"
#include "fakes/tarv_process.hpp"
#include "fakes/terminal_session.hpp"
#include "fakes/tool_standins.hpp"
#include "install/release_files.hpp"
#include "operations/systemd_unit.hpp"
#include "test_support.hpp"
#include "util/json_file.hpp"
#include "util/process_identity.hpp"

namespace tarv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The installer refuses root: it ran as the unprivileged user, and what it
// made goes back to the test's own user for the steps after it.
void give_back(const fs::path& root) {
  if (::geteuid() != 0) return;
  ASSERT_EQ(::lchown(root.c_str(), 0, 0), 0);
  for (const auto& entry : fs::recursive_directory_iterator(root)) ASSERT_EQ(::lchown(entry.path().c_str(), 0, 0), 0);
}

// Another build of the same version: the test build's executable with bytes
// appended, which runs as before under another digest.
fs::path same_version_build(const fs::path& dir) {
  fs::create_directories(dir);
  const fs::path copy = dir / "tarv";
  fs::copy_file(tarv_binary(), copy);
  std::ofstream(copy, std::ios::app) << "another commit\n";
  fs::permissions(copy, fs::perms::owner_all);
  return copy;
}

// An executable as the build leaves it, installs and stages it: its debug
// information beside it, none inside, and at most 16 MiB.
void expect_lean_executable(const fs::path& executable) {
  EXPECT_LE(fs::file_size(executable), 16u << 20) << executable;
  const TarvRun sections = run_program("/usr/bin/readelf", {"--section-headers", "--wide", executable.string()},
                                       {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}}, "", 60s);
  ASSERT_EQ(sections.status, 0) << sections.err;
  EXPECT_NE(sections.out.find(".gnu_debuglink"), std::string::npos) << sections.out;
  EXPECT_EQ(sections.out.find(" .debug_"), std::string::npos) << executable << "\n" << sections.out;
}

// What a process runs, as the kernel resolved it.
fs::path executable_of(pid_t pid) { return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"); }

class SourceUpdate : public ::testing::Test {
 protected:
  SourceUpdate() {
    github.add_repo("acme/widget", 7);
    github.add_user_token("gho_octo", "octo", 21);
    tools.add_rule("gh", Json{{"prefix", {"api", "user"}}, {"stdout", R"({"login":"octo"})"}});
    tools.add_rule("gh", Json{{"prefix", {"auth", "token"}}, {"stdout", "gho_octo\n"}});
    tools.set_unit_env(Json{{"TARV_GITHUB_API_URL", github.url()}, {"TARV_GITHUB_WEB_URL", github.url()}});
  }

  std::map<std::string, std::string> env() const {
    return {{"HOME", user_home.string()},
            {"TARV_HOME", home.string()},
            {"PATH", tools.path_value() + ":/usr/bin:/bin"},
            {"TARV_GITHUB_API_URL", github.url()},
            {"TARV_GITHUB_WEB_URL", github.url()}};
  }
  fs::path installed() const { return user_home / ".local/bin/tarv"; }
  // The installed command, as the operator's shell finds it.
  TarvRun tarv(const std::vector<std::string>& args) { return run_program(installed().string(), args, env(), "", 60s); }
  // README's route once the new build/tarv is there.
  TarvRun scripts_update(const fs::path& build) {
    return run_program(std::string(TARV_SOURCE_DIR) + "/scripts/update", {build.string()}, env(), "", 180s);
  }
  // `build/tarv install`, then what setup leaves on a machine that runs the
  // service and a worker.
  void install_and_set_up() {
    fs::create_directories(user_home);
    give_to_terminal_user(root.path());
    TerminalSession install(tarv_binary(), {"install", "--no-setup"}, {{"HOME", user_home.string()}, {"PATH", "/usr/bin:/bin"}});
    ASSERT_EQ(install.wait_exit(), 0) << install.output();
    give_back(root.path());

    Json config = initial_config(home);
    config["role"] = "both";
    config["port"] = port;
    config["serviceUrl"] = "http://127.0.0.1:" + std::to_string(port);
    config["operator"] = "octo";
    config["app"] = github.app_block();
    config["app"]["slug"] = "tarv-test";
    config["catchUp"]["enabled"] = false;
    config["worker"]["model"] = "gpt-5.5";
    config["worker"]["effort"] = "high";
    save_config(home, config);
    const fs::path unit_dir = user_home / ".config/systemd/user";
    fs::create_directories(unit_dir);
    write_file(unit_dir / unit, service_unit_text(home, home / "current/tarv", tools.path_value() + ":/usr/bin:/bin"));
  }
  // The same where systemctl reaches no user manager: Tarv runs as `tarv run`.
  void install_without_user_manager() {
    tools.add_rule("systemctl", Json{{"prefix", {"--user"}}, {"stderr", "Failed to connect to bus: No medium found\n"}, {"exit", 1}});
    install_and_set_up();
  }
  // The update's refusal while `tarv run` (process pid) runs.
  static std::string stop_first(pid_t pid) {
    return "Error: Stop tarv run (pid " + std::to_string(pid) +
           ") first: without a systemd user manager the update switches the release only while Tarv is stopped. "
           "Nothing was changed.\n";
  }
  void expect_enrolled() {
    const TarvRun status = tarv({"--format", "json", "status"});
    ASSERT_EQ(status.status, 0) << status.err;
    const Json repos = Json::parse(status.out)["repos"];
    ASSERT_EQ(repos.size(), 1u) << status.out;
    EXPECT_EQ(repos[0]["name"], "acme/widget");
    EXPECT_EQ(repos[0]["installation"], 7);
  }
  // The home's hidden and release entries: what an update may leave.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(home)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".update-") || name.starts_with(".install-")) names.push_back(name);
    }
    for (const auto& entry : fs::directory_iterator(home / "releases")) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::string build_id(const fs::path& executable) { return file_sha256_hex(executable).substr(0, 16); }
  std::string journal() const { return tools.unit_output(unit); }

  TempDir root;
  fs::path user_home = root / "user";
  fs::path home = user_home / ".local/share/tarv";
  std::string unit = service_unit_name(home);
  std::uint16_t port = free_loopback_port();
  FakeGitHub github;
  ToolStandins tools{user_home, root / "bin", {"systemctl", "journalctl", "loginctl", "gh"}};
  LaunchedUnits launched{tools};
};

TEST_F(SourceUpdate, ASecondBuildOfTheSameVersionTakesOverConfigStoreAndRepositories) {
  tools.run_user_unit(unit);
  install_and_set_up();
  const TarvRun started = tarv({"start"});
  ASSERT_EQ(started.status, 0) << started.err << journal();
  const TarvRun enrolled = tarv({"enroll", "acme/widget"});
  ASSERT_EQ(enrolled.status, 0) << enrolled.err << journal();
  const std::string config_before = read_file(home / "config.json");

  const fs::path build = same_version_build(root / "build");
  const std::string id = build_id(build);
  const TarvRun updated = scripts_update(build);
  ASSERT_EQ(updated.status, 0) << updated.out << updated.err << journal();
  EXPECT_EQ(updated.out, "Tarv updated to 0.3.1 (build " + id + ") and restarted.\n");

  // The new build runs as the unit's main process, on the same home.
  ASSERT_EQ(tools.launched_pids().size(), 2u) << journal();
  const pid_t service = tools.launched_pids().back();
  EXPECT_EQ(read_json_file(home / "ready.json").value_or(Json()), (Json{{"pid", service}, {"version", "0.3.1"}}));
  EXPECT_EQ(executable_of(service), home / "releases" / ("0.3.1-" + id) / "tarv");
  EXPECT_EQ(fs::read_symlink(home / "current").filename(), "0.3.1-" + id);
  // Every update keeps its release: one without debug information inside.
  expect_lean_executable(home / "releases" / ("0.3.1-" + id) / "tarv");
  EXPECT_EQ(read_file(home / "config.json"), config_before);
  expect_enrolled();
  for (const std::string& name : leftovers()) EXPECT_TRUE(name.starts_with("0.3.1-")) << name;

  // The same build again changes nothing and says so in one line.
  const TarvRun again = scripts_update(build);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "Tarv 0.3.1 (build " + id + ") is already installed.\n");
  EXPECT_EQ(tools.launched_pids().size(), 2u);

  EXPECT_EQ(tarv({"stop"}).status, 0);
  EXPECT_EQ(launched.wait_exit(service), 0) << journal();
}

TEST_F(SourceUpdate, WithoutAUserManagerTheBuildIsSwappedInOnlyWhileTarvRunIsStopped) {
  install_without_user_manager();
  const fs::path first = fs::read_symlink(home / "current");
  const fs::path build = same_version_build(root / "build");
  const std::string id = build_id(build);
  {
    BackgroundTarv run(installed().string(), {"run"}, env());
    ASSERT_TRUE(run.wait_for_output("Press Ctrl-C to stop.\n")) << run.err();
    const TarvRun enrolled = tarv({"enroll", "acme/widget"});
    ASSERT_EQ(enrolled.status, 0) << enrolled.err;

    // While it runs: refused before anything changes.
    const auto before = leftovers();
    const TarvRun refused = scripts_update(build);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, stop_first(run.pid()));
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(fs::read_symlink(home / "current"), first);
    EXPECT_EQ(leftovers(), before);
    EXPECT_TRUE(pid_alive(run.pid()));
    EXPECT_EQ(read_json_file(home / "ready.json").value_or(Json())["pid"], run.pid());

    // Nor can systemd start, stop or restart it: the refusal names the
    // process and its stop.
    const std::string pid = std::to_string(run.pid());
    const std::string stop_it = "stop it with Ctrl-C in its terminal or kill -TERM " + pid;
    const std::pair<const char*, std::string> controls[] = {
        {"start", "Tarv already runs here as tarv run (pid " + pid +
                      "), without systemd: there is nothing to start (" + stop_it + ")."},
        {"stop", "Tarv runs here as tarv run (pid " + pid + "), without systemd: " + stop_it + "."},
        {"service-restart",
         "Tarv runs here as tarv run (pid " + pid + "), without systemd: " + stop_it + ", then start tarv run again."}};
    for (const auto& [command, advice] : controls) {
      const TarvRun control = tarv({command});
      EXPECT_EQ(control.status, 1) << command;
      EXPECT_EQ(control.out, "") << command;
      EXPECT_EQ(control.err, "Failed to connect to bus: No medium found\nError: systemctl exited exit status: 1\n" +
                                 advice + "\n");
    }
    EXPECT_TRUE(pid_alive(run.pid()));

    run.signal(SIGTERM);
    ASSERT_EQ(run.wait_exit(), 0) << run.err();
  }

  // A build that does not answer its version through `current` is taken back
  // and leaves no release behind (the installed command runs this one: the
  // script could not).
  const fs::path broken = root / "broken" / "tarv";
  fs::create_directories(broken.parent_path());
  write_file(broken, "#!/bin/sh\n[ \"$0\" = '" + broken.string() + "' ] && echo 0.3.1 || echo 9.9.9\n");
  fs::permissions(broken, fs::perms::owner_all);
  const auto before = leftovers();
  const TarvRun failed = tarv({"update", "--build", broken.string()});
  EXPECT_EQ(failed.status, 1) << failed.out;
  EXPECT_EQ(failed.err,
            "Error: The new Tarv executable reported another version\nThe previous release is active again. Start "
            "tarv run again.\n");
  EXPECT_EQ(fs::read_symlink(home / "current"), first);
  EXPECT_EQ(leftovers(), before);

  // Stopped: swapped, checked, and the operator is told to start it again.
  const TarvRun updated = scripts_update(build);
  ASSERT_EQ(updated.status, 0) << updated.err;
  EXPECT_EQ(updated.out, "Tarv updated to 0.3.1 (build " + id + "). Start tarv run again.\n");
  EXPECT_EQ(fs::read_symlink(home / "current"), home / "releases" / ("0.3.1-" + id));
  EXPECT_EQ(file_sha256_hex(installed()), file_sha256_hex(build));
  EXPECT_FALSE(fs::exists(home / "runtime.lock"));
  for (const std::string& name : leftovers()) EXPECT_TRUE(name.starts_with("0.3.1-")) << name;

  BackgroundTarv run(installed().string(), {"run"}, env());
  ASSERT_TRUE(run.wait_for_output("Press Ctrl-C to stop.\n")) << run.err();
  EXPECT_EQ(executable_of(run.pid()), home / "releases" / ("0.3.1-" + id) / "tarv");
  expect_enrolled();
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait_exit(), 0) << run.err();
}

// README's route without a user manager: `tmux kill-session -t tarv;
// scripts/update`. The closed terminal stops `tarv run`, which removes
// ready.json first and may take a while to pause its reviews: the update waits
// for such a run, up to 30 seconds, and refuses one that runs on.
TEST_F(SourceUpdate, WithoutAUserManagerTheUpdateWaitsForAStoppingTarvRun) {
  install_without_user_manager();
  const fs::path first = fs::read_symlink(home / "current");
  const fs::path build = same_version_build(root / "build");
  const std::string id = build_id(build);
  BackgroundTarv run(installed().string(), {"run"}, env());
  ASSERT_TRUE(run.wait_for_output("Press Ctrl-C to stop.\n")) << run.err();
  const Json ready = read_json_file(home / "ready.json").value_or(Json());
  ASSERT_EQ(ready["pid"], run.pid());
  const std::string waiting = "Waiting for tarv run (pid " + std::to_string(run.pid()) + ") to stop.\n";
  const std::string refusal = stop_first(run.pid());
  const auto before = leftovers();
  const std::string script = std::string(TARV_SOURCE_DIR) + "/scripts/update";
  auto start_waiting_update = [&] {
    fs::remove(home / "ready.json");  // the stop's first step
    auto update = std::make_unique<BackgroundTarv>(script, std::vector<std::string>{build.string()}, env());
    EXPECT_TRUE(eventually([&] { return update->err() == waiting; }, 60s)) << update->err();
    return update;
  };

  // Interrupted while it waits: nothing changed, no lock or staging left.
  {
    const auto update = start_waiting_update();
    update->signal(SIGTERM);
    EXPECT_EQ(update->wait_exit(60s), 1);
    EXPECT_EQ(update->err(), waiting + "Error: Update interrupted\n");
    EXPECT_EQ(fs::read_symlink(home / "current"), first);
    EXPECT_EQ(leftovers(), before);
    EXPECT_FALSE(fs::exists(home / "install.lock"));
  }
  // A run that turns out to run on (it was starting) is refused as before.
  {
    const auto update = start_waiting_update();
    write_json_file(home / "ready.json", ready);
    EXPECT_EQ(update->wait_exit(60s), 1);
    EXPECT_EQ(update->err(), waiting + refusal);
    EXPECT_EQ(fs::read_symlink(home / "current"), first);
    EXPECT_EQ(leftovers(), before);
  }
  // Nor is a run that does not end waited for beyond 30 seconds.
  {
    const auto started = std::chrono::steady_clock::now();
    const auto update = start_waiting_update();
    EXPECT_EQ(update->wait_exit(120s), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_EQ(update->err(), waiting + refusal);
    EXPECT_EQ(fs::read_symlink(home / "current"), first);
  }
  // The run ends as a closed tmux session ends it: the update goes ahead.
  const auto update = start_waiting_update();
  EXPECT_TRUE(pid_alive(run.pid()));
  run.signal(SIGHUP);
  EXPECT_EQ(run.wait_exit(), 0) << run.err();
  ASSERT_EQ(update->wait_exit(120s), 0) << update->err();
  EXPECT_EQ(update->err(), waiting);
  EXPECT_EQ(update->out(), "Tarv updated to 0.3.1 (build " + id + "). Start tarv run again.\n");
  EXPECT_EQ(fs::read_symlink(home / "current"), home / "releases" / ("0.3.1-" + id));
  EXPECT_FALSE(fs::exists(home / "runtime.lock"));
}

}  // namespace
}  // namespace tarv::test
