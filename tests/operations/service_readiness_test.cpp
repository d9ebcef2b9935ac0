// The readiness wait, which judges a started runtime by the files it names
// itself in (ready.json, runtime.lock) and by systemd's MainPID.
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async_support.hpp"
#include "operations/service_readiness.hpp"
#include "operations/systemd_unit.hpp"
#include "test_support.hpp"
#include "fakes/tool_standins.hpp"
#include "util/error.hpp"
#include "util/process_identity.hpp"

namespace tarv {
namespace {

using namespace std::chrono_literals;

// A process id that is certainly not alive: a child that has been reaped.
int reaped_pid() {
  const pid_t child = fork();
  // _exit skips the exit handlers and output buffers copied from the test process, which would
  // otherwise run and be written a second time.
  if (child == 0) _exit(0);
  // Until it is waited for, an ended child still occupies its pid and would look alive to a signal
  // 0 probe.
  waitpid(child, nullptr, 0);
  return child;
}

class ServiceReadiness : public ::testing::Test {
 protected:
  ServiceReadiness() : tools(dir.path() / "user", dir.path() / "bin") {}

  // The start value is passed separately so that a test can pair a live pid with the start time of
  // some other process.
  Json lock_of(int pid, const std::string& start) {
    return Json{{"pid", pid}, {"start", start}, {"nonce", std::string(32, 'b')}};
  }
  void write(const char* name, const Json& value) { test::write_file(home / name, value.dump()); }

  // systemctl reports `pid` as the unit's main process.
  void main_pid_is(const std::string& pid) {
    // The prefix leaves out the options that follow the unit name, and so it matches the full
    // MainPID query.
    tools.add_rule("systemctl", Json{{"prefix", {"--user", "show", service_unit_name(home)}}, {"stdout", pid + "\n"}});
  }
  // Writes the two files in the state that counts as ready: live pid, expected version and
  // matching start time.
  void this_process_is_ready() {
    write("ready.json", Json{{"pid", self}, {"version", "0.3.1"}});
    write("runtime.lock", lock_of(self, own_start));
  }

  void wait(std::chrono::milliseconds limit) {
    test::run_async(io, wait_for_service_ready(home, "0.3.1", ReadinessTiming{limit, 20ms}));
  }
  // Returns the error's message, or "ready" when the wait succeeds, so an unexpected success shows
  // up as a plain mismatch in the comparison.
  std::string wait_failure(std::chrono::milliseconds limit) {
    try {
      wait(limit);
    } catch (const Error& e) {
      return e.message();
    }
    return "ready";
  }

  test::TempDir dir;
  std::filesystem::path home = dir.path() / "home";
  test::ToolStandins tools;
  test::ScopedEnv user_home{"HOME", (dir.path() / "user").string()};
  test::ScopedEnv path{"PATH", tools.path_value()};
  boost::asio::io_context io;
  const int self = getpid();
  const std::string own_start = process_start_time(getpid()).value();
};

TEST_F(ServiceReadiness, ReadyWhenUnitReadyFileAndLockNameTheSameLiveProcess) {
  main_pid_is(std::to_string(self));
  this_process_is_ready();
  wait(5s);
  // A runtime that is ready at the first look costs one query and no further round.
  EXPECT_EQ(tools.call_args("systemctl"),
            (std::vector<std::vector<std::string>>{
                {"--user", "show", service_unit_name(home), "--property=MainPID", "--value"}}));
}

TEST_F(ServiceReadiness, WaitsUntilTheRuntimeHasWrittenItsFiles) {
  // The first query finds the unit not yet running and lets the runtime
  // appear; the second finds it ready.
  const auto marker = dir.path() / "user" / ".fake-tools" / "started";
  const Json lock = lock_of(self, own_start);
  // Order matters: while the marker is missing this rule answers before the one added below it. It
  // prints 0 and writes the marker and both runtime files, so it switches itself off and the next
  // query gets the real pid.
  tools.add_rule("systemctl",
                 Json{{"unless_exists", marker.string()},
                      {"stdout", "0\n"},
                      {"write", {{marker.string(), ""},
                                 {(home / "ready.json").string(), Json{{"pid", self}, {"version", "0.3.1"}}.dump()},
                                 {(home / "runtime.lock").string(), lock.dump()}}}});
  main_pid_is(std::to_string(self));
  wait(10s);
  // One query that found 0 and one that found this process. A wait that gave up or finished after
  // the first answer would not reach two.
  EXPECT_EQ(tools.calls("systemctl").size(), 2u);
}

TEST_F(ServiceReadiness, NeverReadyRunsOutOfTime) {
  const std::string self_text = std::to_string(self);
  struct Case {
    const char* what;
    std::string main_pid;
    Json ready;
    Json lock;
  };
  // Each row spoils one condition and leaves the others valid, so a check that went missing would
  // let its row become ready. The text pid row, for instance, holds the right digits but as a JSON
  // string, and the recycled pid row has a live pid with a start time that is not its own.
  const Case cases[] = {
      {"unit not running", "0", Json{{"pid", self}, {"version", "0.3.1"}}, lock_of(self, own_start)},
      {"not a number", "n/a", Json{{"pid", self}, {"version", "0.3.1"}}, lock_of(self, own_start)},
      {"old version", self_text, Json{{"pid", self}, {"version", "0.3.0"}}, lock_of(self, own_start)},
      {"ready names another pid", self_text, Json{{"pid", self + 1}, {"version", "0.3.1"}}, lock_of(self, own_start)},
      {"text pid", self_text, Json{{"pid", self_text}, {"version", "0.3.1"}}, lock_of(self, own_start)},
      {"lock of a recycled pid", self_text, Json{{"pid", self}, {"version", "0.3.1"}}, lock_of(self, "1")},
      {"no lock", self_text, Json{{"pid", self}, {"version", "0.3.1"}}, nullptr},
  };
  for (const auto& c : cases) {
    // Clears rules and runtime files between rows. A lock left over from the row before would make
    // the "no lock" row ready.
    std::filesystem::remove_all(dir.path() / "user" / ".fake-tools");
    std::filesystem::remove_all(home);
    main_pid_is(c.main_pid);
    write("ready.json", c.ready);
    if (!c.lock.is_null()) write("runtime.lock", c.lock);
    EXPECT_EQ(wait_failure(200ms), "Tarv did not finish starting") << c.what;
  }
  // A dead main process never counts.
  const int dead = reaped_pid();
  std::filesystem::remove_all(dir.path() / "user" / ".fake-tools");
  main_pid_is(std::to_string(dead));
  write("ready.json", Json{{"pid", dead}, {"version", "0.3.1"}});
  write("runtime.lock", Json{{"pid", dead}, {"nonce", "x"}});
  EXPECT_EQ(wait_failure(200ms), "Tarv did not finish starting");
}

TEST_F(ServiceReadiness, FailuresEndTheWaitAtOnce) {
  tools.add_rule("systemctl", Json{{"prefix", {"--user", "show"}}, {"exit", 1}, {"stderr", "no user manager\n"}});
  // The limit is 30 seconds, yet the message is that of systemctl and not the one for running out
  // of time. A failing query is passed on, while a unit that is merely not running yet is asked
  // about again.
  EXPECT_EQ(wait_failure(30s).rfind("systemctl", 0), 0u);
  EXPECT_EQ(tools.calls("systemctl").size(), 1u);

  std::filesystem::remove_all(dir.path() / "user" / ".fake-tools");
  main_pid_is(std::to_string(self));
  // A ready.json that exists but cannot be parsed is an error too, unlike one that names the wrong
  // process.
  test::write_file(home / "ready.json", "{");
  EXPECT_EQ(wait_failure(30s).rfind("Invalid JSON in ", 0), 0u);
}

TEST(ParseMainPid, ReadsASigned32BitNumber) {
  EXPECT_EQ(parse_main_pid(" 4242\n"), 4242);
  EXPECT_EQ(parse_main_pid("+7"), 7);
  EXPECT_EQ(parse_main_pid("-7"), -7);
  // Whatever is not one whole number in range gives 0, the same value systemd reports for a unit
  // without a main process. 2147483648 is one more than the largest signed 32-bit number, and
  // "12x" shows that leading digits are not accepted by themselves.
  for (const char* other : {"", "0", "abc", "12x", "2147483648", "+-1", "- 1", "1 2"}) {
    EXPECT_EQ(parse_main_pid(other), 0) << other;
  }
}

}  // namespace
}  // namespace tarv
