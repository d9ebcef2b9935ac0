// `tarv run` as the real executable: start-up line, the runtime's files, the
// lock against a second runtime, drain and undrain by signal, and the end by
// SIGTERM, SIGINT or SIGHUP.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "config/config_file.hpp"
#include "config/initial_config.hpp"
#include "fakes/background_tarv.hpp"
#include "fakes/tarv_process.hpp"
#include "store/sqlite.hpp"
#include "test_support.hpp"
#include "util/json_file.hpp"
#include "util/time.hpp"
#include "util/unique_fd.hpp"
#include "worker/drain_ownership.hpp"

namespace tarv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kLockRefusal =
    "Error: Tarv is running, or its runtime lock needs inspection. Stop Tarv before continuing.\n";

// A listening socket on 127.0.0.1 with a port of the system's choice.
UniqueFd listen_on_loopback(std::uint16_t& port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(fd.get(), 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

// The body of GET /health, or empty when nothing answers.
std::string get_health(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::write(fd.get(), request.data(), request.size()) != static_cast<ssize_t>(request.size())) return {};
  timeval timeout{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string answer;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd.get(), buffer, sizeof buffer)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
  auto body = answer.find("\r\n\r\n");
  if (answer.rfind("HTTP/1.1 200", 0) != 0 || body == std::string::npos) return {};
  return answer.substr(body + 4);
}

struct Home {
  TempDir dir;
  std::uint16_t port = free_loopback_port();

  explicit Home(const std::string& role) {
    Json config = initial_config(dir.path());
    config["role"] = role;
    config["port"] = port;
    config["serviceUrl"] = "http://127.0.0.1:" + std::to_string(port);
    save_config(dir.path(), config);
  }
  fs::path operator/(const std::string& name) const { return dir / name; }
  std::map<std::string, std::string> env() const {
    return {{"TARV_HOME", dir.path().string()}, {"HOME", dir.path().string()}, {"PATH", "/usr/bin:/bin"}};
  }
  Json read(const std::string& name) const { return read_json_file(dir / name).value_or(Json()); }
};

// A worker whose service is not running says that it reconnects and that
// its cleanup waits: the role "worker" has none here, while "both" reaches
// its own.
std::string without_reconnect_notices(const std::string& role, std::string err) {
  if (role != "worker") return err;
  for (const std::string notice : {"Worker connection unavailable; reconnecting.\n",
                                   "Review retention cleanup deferred until the next maintenance check.\n"}) {
    for (auto at = err.find(notice); at != std::string::npos; at = err.find(notice)) err.erase(at, notice.size());
  }
  return err;
}

struct RoleCase {
  const char* role;
  const char* label;
  int stop_signal;
};

class RunByRole : public testing::TestWithParam<RoleCase> {};

TEST_P(RunByRole, StartsAnnouncesDrainsAndStops) {
  const RoleCase& c = GetParam();
  const bool has_service = std::string(c.role) != "worker";
  const bool has_worker = std::string(c.role) != "service";
  Home home(c.role);
  // Acknowledgements of an earlier runtime do not survive the start.
  write_json_file(home / "drained.json", Json{{"pid", 1}, {"at", 1}});
  write_json_file(home / "undrained.json", Json{{"pid", 1}, {"at", 1}});

  BackgroundTarv run({"run"}, home.env());
  const std::string line = std::string("Tarv ") + c.label + " running. Press Ctrl-C to stop.\n";
  ASSERT_TRUE(run.wait_for_output(line)) << run.out() << run.err();
  EXPECT_EQ(run.out(), line);
  EXPECT_EQ(home.read("ready.json"), (Json{{"pid", run.pid()}, {"version", "0.3.1"}}));
  EXPECT_EQ(home.read("runtime.lock")["pid"], run.pid());
  EXPECT_FALSE(fs::exists(home / "drained.json"));
  EXPECT_FALSE(fs::exists(home / "undrained.json"));
  if (has_service) {
    EXPECT_NE(get_health(home.port).find("\"service\":\"tarv\""), std::string::npos);
  }
  std::optional<DrainOwner> owner;
  if (has_worker) {
    Json status = home.read("worker-status.json");
    EXPECT_EQ(status["pid"], run.pid());
    EXPECT_EQ(status["state"], "running");
    if (has_service) {  // the worker of "both" leases from its own service
      EXPECT_TRUE(eventually([&] { return home.read("worker-status.json")["connection"] == "connected"; }));
    }
    owner = check_drain_ownership(home.dir.path());
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->pid, run.pid());
    EXPECT_EQ(owner->start, home.read("runtime.lock")["start"].get<std::string>());
    EXPECT_FALSE(owner->draining);
    EXPECT_TRUE(runtime_lock_started(home.dir.path(), *owner));
  } else {
    EXPECT_FALSE(fs::exists(home / "worker-status.json"));
    EXPECT_EQ(error_message_of([&] { check_drain_ownership(home.dir.path()); }),
              "Worker status is missing; cannot establish drain ownership");
  }

  // A second runtime on the same home is refused and changes nothing.
  const Json ready = home.read("ready.json");
  const Json lock = home.read("runtime.lock");
  TarvRun second = run_tarv({"run"}, home.env());
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, std::string(kLockRefusal) + "  Cause: Tarv is running as process " +
                            std::to_string(run.pid()) + "\n");
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(home.read("ready.json"), ready);
  EXPECT_EQ(home.read("runtime.lock"), lock);
  // `tarv status` then shows the run that holds the home.
  write_json_file(home / "update-status.json", Json{{"checkedAt", now_ms()}, {"available", false}});
  const TarvRun status = run_tarv({"status"}, home.env());
  EXPECT_EQ(status.status, 0) << status.err;
  const char* shown = has_service ? "\n  Service             Accepting reviews\n" : "\n  Status              Running\n";
  EXPECT_NE(status.out.find(shown), std::string::npos) << status.out;

  // Drain, and undrain.
  run.signal(SIGUSR1);
  ASSERT_TRUE(eventually([&] { return fs::exists(home / "drained.json"); }));
  EXPECT_EQ(home.read("drained.json")["pid"], run.pid());
  if (has_worker) {
    EXPECT_EQ(home.read("worker-status.json")["state"], "draining");
    EXPECT_TRUE(check_drain_ownership(home.dir.path()).value().draining);
  }
  run.signal(SIGUSR2);
  ASSERT_TRUE(eventually([&] { return fs::exists(home / "undrained.json"); }));
  EXPECT_FALSE(fs::exists(home / "drained.json"));
  EXPECT_EQ(home.read("undrained.json")["pid"], run.pid());
  if (has_worker) {
    EXPECT_EQ(home.read("worker-status.json")["state"], "running");
  }

  run.signal(c.stop_signal);
  EXPECT_EQ(run.wait_exit(), 0) << run.err();
  EXPECT_EQ(without_reconnect_notices(c.role, run.err()), "");
  EXPECT_FALSE(fs::exists(home / "ready.json"));
  EXPECT_FALSE(fs::exists(home / "runtime.lock"));
  if (has_worker) {
    Json status = home.read("worker-status.json");
    EXPECT_EQ(status["state"], "stopped");
    EXPECT_EQ(status["connection"], "stopped");
    EXPECT_EQ(status["active"], Json::array());
    EXPECT_FALSE(check_drain_ownership(home.dir.path()));
    EXPECT_FALSE(runtime_lock_started(home.dir.path(), owner.value()));
  }
}

INSTANTIATE_TEST_SUITE_P(Roles, RunByRole,
                         testing::Values(RoleCase{"worker", "worker", SIGINT}, RoleCase{"worker", "worker", SIGTERM},
                                         RoleCase{"service", "service", SIGTERM},
                                         RoleCase{"service", "service", SIGHUP},
                                         RoleCase{"both", "service and worker", SIGINT},
                                         RoleCase{"both", "service and worker", SIGTERM}),
                         [](const auto& info) {
                           const int stop = info.param.stop_signal;
                           return std::string(info.param.role) + (stop == SIGINT ? "Int" : stop == SIGHUP ? "Hup" : "Term");
                         });

// A drain whose acknowledgement cannot be written ends the runtime with that
// error after the whole shutdown.
TEST(RunDrain, FailedAcknowledgementEndsTheRun) {
  for (const char* role : {"worker", "service"}) {
    SCOPED_TRACE(role);
    Home home(role);
    fs::create_directory(home / "drained.json");
    BackgroundTarv run({"run"}, home.env());
    ASSERT_TRUE(run.wait_for_output("running. Press Ctrl-C to stop.\n")) << run.err();
    run.signal(SIGUSR1);
    EXPECT_EQ(run.wait_exit(), 1);
    EXPECT_EQ(without_reconnect_notices(role, run.err()),
              "Error: Is a directory at path " + (home / "drained.json").native() + "\n");
    EXPECT_FALSE(fs::exists(home / "ready.json"));
    EXPECT_FALSE(fs::exists(home / "runtime.lock"));
  }
}

// SIGUSR1 sent twice at once: one drain, acknowledged once; the runtime then
// undrains and stops normally.
TEST(RunDrain, TwoRequestsAtOnceGiveOneAcknowledgement) {
  Home home("service");
  BackgroundTarv run({"run"}, home.env());
  ASSERT_TRUE(run.wait_for_output("running. Press Ctrl-C to stop.\n")) << run.err();
  for (int round = 0; round < 5; ++round) {
    run.signal(SIGUSR1);
    run.signal(SIGUSR1);
    ASSERT_TRUE(eventually([&] { return fs::exists(home / "drained.json"); }));
    run.signal(SIGUSR2);
    ASSERT_TRUE(eventually([&] { return fs::exists(home / "undrained.json") && !fs::exists(home / "drained.json"); }));
    fs::remove(home / "undrained.json");
  }
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait_exit(), 0) << run.err();
  EXPECT_EQ(run.err(), "");
}

// The service cannot listen: the run ends with its start-up error, before
// anything is announced, and the lock is released.
TEST(RunStartUp, OccupiedPortEndsTheRun) {
  for (const char* role : {"service", "both"}) {
    Home home(role);
    std::uint16_t port = 0;
    UniqueFd occupied = listen_on_loopback(port);
    Json config = load_config(home.dir.path());
    config["port"] = port;
    save_config(home.dir.path(), config);

    TarvRun run = run_tarv({"run"}, home.env());
    EXPECT_EQ(run.status, 1) << role;
    EXPECT_EQ(run.out, "") << role;
    EXPECT_EQ(run.err, "Error: Address already in use\n") << role;
    EXPECT_FALSE(fs::exists(home / "ready.json"));
    EXPECT_FALSE(fs::exists(home / "runtime.lock"));
    EXPECT_FALSE(fs::exists(home / "worker-status.json"));
  }
}

// A stop that comes while the service still opens its store (held here by
// another connection, as an upgrade's index builds would hold it) is kept:
// the run ends, cleanly, once its start is done.
TEST(RunStartUp, AStopDuringTheStartEndsTheRunOnceItHasStarted) {
  for (int stop_signal : {SIGINT, SIGTERM}) {
    Home home("service");
    std::optional<Connection> holder(std::in_place, (home / "service.sqlite").string(),
                                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    holder->exec("BEGIN EXCLUSIVE");
    BackgroundTarv run({"run"}, home.env());
    // The service listens before its store is open.
    ASSERT_TRUE(eventually([&] { return !get_health(home.port).empty(); })) << run.err();
    ASSERT_EQ(::kill(run.pid(), stop_signal), 0);
    holder->exec("COMMIT");
    holder.reset();
    EXPECT_EQ(run.wait_exit(), 0) << stop_signal << run.out() << run.err();
    EXPECT_FALSE(fs::exists(home / "ready.json"));
    EXPECT_FALSE(fs::exists(home / "runtime.lock"));
  }
}

// A FIFO where a state file belongs is refused at once by name: nothing waits
// for a writer that never comes.
TEST(RunStartUp, AFifoAtAStateFileIsRefusedAtOnce) {
  struct Case {
    const char* file;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"config.json", {"status"}},       {"config.json", {"run"}},     {"config.json", {"update"}},
      {"update-drain.json", {"run"}},    {"update-drain.json", {"update"}},
      {"restore-swap.json", {"run"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.args[0]);
    Home home("service");
    fs::remove(home / c.file);
    ASSERT_EQ(::mkfifo((home / c.file).c_str(), 0600), 0);
    TarvRun refused = run_tarv(c.args, home.env(), 20s);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find((home / c.file).native() + " is not a regular file\n"), std::string::npos)
        << refused.err;
  }
}

// Whatever is not a regular file where tarv opens a file of its own (the
// store and its companions, the configuration, the runtime's files, Codex's
// routing configuration) ends the command at once with the path named:
// nothing waits for a writer, reads a device or says something else.
TEST(RunStartUp, WhatIsNotARegularFileIsRefusedByName) {
  enum class Kind { kFifo, kDirectory, kDevZero };
  struct Case {
    const char* role;
    const char* file;  // relative to the home, which is also HOME
    Kind kind;
    std::vector<std::string> args;
    const char* refusal;
  };
  const char* kNotRegular = " is not a regular file";
  const char* kDirectory = "Is a directory at path ";
  const std::vector<std::string> backup = {"backup", "out/b.tarv", "--passphrase-file", "pass"};  // in the home
  const Case cases[] = {
      {"service", "service.sqlite", Kind::kFifo, {"run"}, kNotRegular},
      {"service", "service.sqlite", Kind::kFifo, backup, kNotRegular},
      {"service", "service.sqlite-wal", Kind::kFifo, {"run"}, kNotRegular},
      {"service", "service.sqlite-shm", Kind::kFifo, {"run"}, kNotRegular},
      {"service", "service.sqlite-shm", Kind::kFifo, backup, kNotRegular},
      {"service", "config.json", Kind::kFifo, backup, kNotRegular},
      {"service", "config.json", Kind::kDevZero, backup, kNotRegular},
      {"service", "ready.json", Kind::kDirectory, {"run"}, kDirectory},
      {"worker", ".codex/config.toml", Kind::kFifo, {"doctor"}, kNotRegular},
      {"worker", ".codex/config.toml", Kind::kFifo, {"models"}, kNotRegular},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.args[0]);
    Home home(c.role);
    const fs::path path = home / c.file;
    write_file(home / "pass", "passphrase\n");
    fs::create_directories(path.parent_path());
    if (std::string(c.file).starts_with("service.sqlite-")) write_file(home / "service.sqlite", "");  // empty store
    fs::remove(path);
    switch (c.kind) {
      case Kind::kFifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
      case Kind::kDirectory: fs::create_directory(path); break;
      case Kind::kDevZero: fs::create_symlink("/dev/zero", path); break;
    }
    std::map<std::string, std::string> env = home.env();
    env["PATH"] = "/nonexistent";  // no tool of the machine's is needed to refuse
    std::vector<std::string> args = c.args;
    for (std::string& arg : args) {
      if (arg == "out/b.tarv" || arg == "pass") arg = (home / arg).native();
    }
    const TarvRun refused = run_tarv(args, env, 20s);
    EXPECT_EQ(refused.status, 1);
    const std::string named = c.kind == Kind::kDirectory ? c.refusal + path.native() : path.native() + c.refusal;
    EXPECT_NE((refused.out + refused.err).find(named), std::string::npos) << refused.out << refused.err;
    EXPECT_FALSE(fs::exists(home / "out" / "b.tarv"));
  }
}

// A worker whose earlier review processes cannot be looked up (a FIFO at
// their record) says so, keeps going and ends on SIGTERM.
TEST(RunStartUp, AFifoAtTheReviewProcessRecordLeavesTheWorkerStoppable) {
  Home home("worker");
  ASSERT_EQ(::mkfifo((home / "review-processes.json").c_str(), 0600), 0);
  BackgroundTarv run({"run"}, home.env());
  ASSERT_TRUE(run.wait_for_output("Tarv worker running. Press Ctrl-C to stop.\n")) << run.err();
  const std::string refusal = "Processes of earlier reviews could not be stopped: " +
                              (home / "review-processes.json").native() + " is not a regular file\n";
  EXPECT_TRUE(eventually([&] { return run.err().find(refusal) != std::string::npos; })) << run.err();
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait_exit(), 0) << run.err();
}

// What killed runs left (a backup's readable copy, a restore's decrypted
// files, half-written temp files in every folder of atomic writes) is gone
// once the runtime serves; a restore's staging that holds the operator's
// previous files stays, and so does a temp file that a write still holds.
TEST(RunStartUp, LeftoversOfKilledRunsAreRemovedBeforeItServes) {
  Home home("service");
  const std::map<std::string, std::string> leftovers = {
      {".backup-Abc123/service.sqlite", "copy"},
      {".restore-Def456/config.json", "{}"},
      {".tarv-Ghi789.tmp", "half"},
      {".restore-Jkl012/config.json.previous", "{}"},
      {"reports/.tarv-Mno345.tmp", "half a report"},
      {"logs/.tarv-Pqr678.tmp", "half"},
      {"reviews/j1/.tarv-Stu901.tmp", "half a session"},
      {"reviews/j1/tasks/t1/runtime/.tarv-Vwx234.tmp", "half a report"},
      {"reports/.tarv-Held01.tmp", "being written"},
  };
  for (const auto& [name, text] : leftovers) {
    fs::create_directories((home / name).parent_path());
    write_file(home / name, text);
  }
  // A write in progress holds its temp file: it stays.
  const UniqueFd held(::open((home / "reports/.tarv-Held01.tmp").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  BackgroundTarv run({"run"}, home.env());
  ASSERT_TRUE(run.wait_for_output("Tarv service running. Press Ctrl-C to stop.\n")) << run.err();
  for (const char* gone : {".backup-Abc123", ".restore-Def456", ".tarv-Ghi789.tmp", "reports/.tarv-Mno345.tmp",
                           "logs/.tarv-Pqr678.tmp", "reviews/j1/.tarv-Stu901.tmp",
                           "reviews/j1/tasks/t1/runtime/.tarv-Vwx234.tmp"}) {
    EXPECT_FALSE(fs::exists(home / gone)) << gone;
  }
  EXPECT_EQ(read_file(home / ".restore-Jkl012/config.json.previous"), "{}");
  EXPECT_EQ(read_file(home / "reports/.tarv-Held01.tmp"), "being written");
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait_exit(), 0) << run.err();
}

// Without a configuration `run` creates nothing, neither the home nor the
// lock's guard; other commands that find a restore's swap cut short with
// config.json moved aside name its journal and the step that settles it.
TEST(RunStartUp, WithoutAConfigurationNothingIsCreated) {
  TempDir dir;
  const fs::path home = dir / "home";
  const std::map<std::string, std::string> env = {
      {"TARV_HOME", home.native()}, {"HOME", dir.path().native()}, {"PATH", "/usr/bin:/bin"}};
  TarvRun missing = run_tarv({"run"}, env);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Error: Tarv is not configured. Run tarv setup.\n");
  EXPECT_FALSE(fs::exists(home));

  fs::create_directory(home);
  EXPECT_EQ(run_tarv({"run"}, env).status, 1);
  EXPECT_TRUE(fs::is_empty(home));

  write_file(home / "restore-swap.json", "{}");
  for (const char* command : {"status", "doctor"}) {
    TarvRun found = run_tarv({command}, env);
    EXPECT_EQ(found.status, 1) << command;
    EXPECT_EQ(found.err, "Error: A restore was cut short during its file swap: " +
                             (home / "restore-swap.json").native() +
                             " remains. Run tarv start or tarv run to finish or roll it back, or run tarv restore "
                             "again.\n")
        << command;
  }
}

// A run that ends at once (under tmux, the session closes with its message)
// leaves the reason to `tarv status`, which meets the same configuration.
TEST(RunStartUp, StatusShowsWhatEndedARunAtOnce) {
  Home home("both");
  Json out_of_range = home.read("config.json");
  out_of_range["worker"]["concurrency"] = 0;
  write_json_file(home / "update-status.json", Json{{"checkedAt", now_ms()}, {"available", false}});
  const struct {
    const char* what;
    std::string config;
    std::string error;
  } cases[] = {
      {"no configuration", "", "Error: Tarv is not configured. Run tarv setup.\n"},
      {"invalid JSON", "{", "Error: Invalid JSON in " + (home / "config.json").native() + "\n"},
      {"a setting out of range", out_of_range.dump(),
       "Error: worker.concurrency must be an integer between 1 and 100\n"},
  };
  for (const auto& c : cases) {
    if (c.config.empty()) {
      fs::remove(home / "config.json");
    } else {
      write_file(home / "config.json", c.config);
    }
    const TarvRun run = run_tarv({"run"}, home.env());
    const TarvRun status = run_tarv({"status"}, home.env());
    EXPECT_EQ(run.status, 1) << c.what;
    EXPECT_EQ(run.err.rfind(c.error, 0), 0u) << c.what << ": " << run.err;
    EXPECT_EQ(status.status, 1) << c.what;
    EXPECT_EQ(status.err, run.err) << c.what;
    EXPECT_EQ(status.out, "") << c.what;
  }
}

}  // namespace
}  // namespace tarv::test
