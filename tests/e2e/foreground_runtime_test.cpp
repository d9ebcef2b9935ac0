// `tarv run` as the real executable: start-up line, the runtime's files, the
// lock against a second runtime, drain and undrain by signal, and the end by
// SIGTERM, SIGINT or SIGHUP.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "config/config_file.hpp"
#include "config/initial_config.hpp"
#include "fakes/background_tarv.hpp"
#include "fakes/tarv_process.hpp"
#include "test_support.hpp"
#include "util/json_file.hpp"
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
  EXPECT_TRUE(second.err.starts_with(kLockRefusal)) << second.err;
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(home.read("ready.json"), ready);
  EXPECT_EQ(home.read("runtime.lock"), lock);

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
    EXPECT_EQ(without_reconnect_notices(role, run.err()), "Error: Is a directory\n");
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

}  // namespace
}  // namespace tarv::test
