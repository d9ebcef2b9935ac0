// Setup's runtime cycle for a service host, in-process with short waits:
// the fake administrative service, the systemctl stand-in (which launches
// nothing here), and the messages that join a failure with its repairs.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "async_support.hpp"
#include "config/initial_config.hpp"
#include "fakes/background_tarv.hpp"
#include "fakes/fake_admin_service.hpp"
#include "fakes/tool_standins.hpp"
#include "operations/tool_command.hpp"
#include "setup/setup_service_control.hpp"
#include "test_support.hpp"
#include "util/error.hpp"
#include "util/unique_fd.hpp"

namespace tarv {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Calls = std::vector<std::string>;

// The fake service and the configuration share this token, so setup's requests carry the one the
// service was built with.
const std::string kAdminToken(64, 'a');
// A queued job is not an active review, so waiting for reviews can end at once with this status.
const Json kNotReviewing = Json::parse(R"({"repos":[],"jobs":[{"state":"queued"}],"draining":false})");

// Each test runs one or more setup cycles and then compares three traces: the requests the fake
// service received, the verbs given to systemctl, and the text printed. The constructor describes
// a healthy service that accepts drain and undrain; tests replace single answers or add failing
// systemctl rules before calling cycle().
class SetupServiceControl : public ::testing::Test {
 protected:
  SetupServiceControl() {
    env.set("HOME", user_home.string());
    env.set("PATH", tools.path_value());
    config = initial_config(home);
    config["role"] = "service";
    config["adminToken"] = kAdminToken;
    config["serviceUrl"] = service.url();
    service.answer("POST", "drain", Json::object());
    service.answer("POST", "undrain", Json::object());
    service.answer("GET", "status", kNotReviewing);
  }

  // The cycle's error with its causes, or "" on success.
  std::string cycle() {
    // A plain file is enough for output here. It is truncated on each call, so printed holds the
    // text of the latest cycle alone.
    const fs::path output = root / "terminal.txt";
    UniqueFd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    std::string error;
    try {
      asio::io_context io;
      test::run_async(io, cycle_runtime_for_setup(home, config, std::nullopt, PromptStreams{0, out.get()}, timing));
    } catch (const std::exception&) {
      // The current exception exists only inside the handler, so its causes must be collected
      // here.
      error = error_with_causes(std::current_exception());
    }
    printed = test::read_file(output);
    return error;
  }
  Calls admin_calls() const {
    Calls calls;
    // Cuts the first seven characters off the path, so that a call reads like "GET status". A
    // shorter path would throw.
    for (const auto& request : service.requests()) calls.push_back(request.method + " " + request.path.substr(7));
    return calls;
  }
  Calls systemctl_actions() const {
    Calls actions;
    // The first argument is --user and the second the verb, so {"--user", "stop", ...} gives
    // "stop".
    for (const auto& args : tools.call_args("systemctl")) actions.push_back(args.at(1));
    return actions;
  }
  bool stopped() const {
    const Calls actions = systemctl_actions();
    return std::find(actions.begin(), actions.end(), "stop") != actions.end();
  }

  test::TempDir root;
  fs::path home = root / "home";
  fs::path user_home = root / "user";
  test::ToolStandins tools{user_home, root / "bin", {"systemctl", "loginctl", "id", "sudo"}};
  test::ScopedEnvironment env;
  test::FakeAdminService service{kAdminToken};
  Json config;
  // Short waits keep the tests that expect a wait to fail from taking long.
  SetupServiceTiming timing{10ms, 3};
  std::string printed;
};

TEST_F(SetupServiceControl, DrainStateDecidesWhatIsQuietedStoppedAndReleased) {
  const std::string waiting = "Waiting for active reviews before applying setup changes.\n";
  struct Case {
    const char* name;
    Json status;
    Calls admin;
    Calls systemctl;
    std::string printed;
  };
  // In the first case setup makes the drain itself, so it announces the wait, checks for reviews,
  // checks the service again after the restart and releases the drain. In the second the service
  // is already draining, so setup sends neither drain nor undrain: releasing it would end a drain
  // that someone else still needs. The stop and the unit steps are the same in both.
  const std::vector<Case> cases = {
      {"running, nothing reviewing", kNotReviewing,
       {"GET status", "POST drain", "GET status", "GET status", "POST undrain"},
       {"stop", "daemon-reload", "enable"}, waiting},
      {"somebody else's drain", Json::parse(R"({"repos":[],"jobs":[],"draining":true})"),
       {"GET status", "GET status", "GET status"}, {"stop", "daemon-reload", "enable"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests and systemctl calls pile up over the cases, so both records are cleared before each
    // cycle.
    service.clear_requests();
    fs::remove(user_home / ".fake-tools" / "calls.jsonl");
    service.answer("GET", "status", c.status);
    EXPECT_EQ(cycle(), "");
    EXPECT_EQ(admin_calls(), c.admin);
    EXPECT_EQ(systemctl_actions(), c.systemctl);
    EXPECT_EQ(printed, c.printed);
  }
}

TEST_F(SetupServiceControl, ServiceDownIsInstalledAndWaitedForWithoutDrainOrStop) {
  // Nothing listens on a port just found free, so the first status request already fails and setup
  // takes the service as down.
  config["serviceUrl"] = "http://127.0.0.1:" + std::to_string(test::free_loopback_port());
  const std::string error = cycle();
  EXPECT_TRUE(error.starts_with("Could not reach Tarv at ")) << error;
  // Unlike a failure after a stop, this one leads to no "start", because setup stopped nothing
  // that it would have to bring back.
  EXPECT_EQ(systemctl_actions(), (Calls{"daemon-reload", "enable"}));
  EXPECT_EQ(printed, "");
}

TEST_F(SetupServiceControl, UnitStepWithoutAUserManagerNamesTheNextStep) {
  config["serviceUrl"] = "http://127.0.0.1:" + std::to_string(test::free_loopback_port());
  // The rule matches by prefix, so any systemctl call with --user fails. The cycle ends at
  // daemon-reload and never gets to enable.
  tools.add_rule("systemctl", Json{{"prefix", {"--user"}}, {"exit", 1},
                                   {"stderr", "Failed to connect to bus: No medium found\n"}});
  EXPECT_EQ(cycle(), "systemctl exited exit status: 1: Failed to connect to bus: No medium found\n" +
                         std::string(kUserManagerHint));
  EXPECT_EQ(systemctl_actions(), Calls{"daemon-reload"});
}

TEST_F(SetupServiceControl, RerunBesideTarvRunWithoutAUserManagerTellsTheFailureOnce) {
  // The service answers (tarv run in a terminal), but systemd cannot stop or start anything.
  tools.add_rule("systemctl", Json{{"prefix", {"--user"}}, {"exit", 1},
                                   {"stderr", "Failed to connect to bus: No medium found\n"}});
  // The stop fails before anything has changed, so no restart is tried and the hint stands once in
  // the message.
  EXPECT_EQ(cycle(), "systemctl exited exit status: 1\n" + std::string(kUserManagerHint));
  EXPECT_EQ(systemctl_actions(), Calls{"stop"});
  // The drain was made before the failed stop, so it must still be released or the running service
  // would stay drained.
  EXPECT_EQ(admin_calls().back(), "POST undrain");
}

TEST_F(SetupServiceControl, FailureAfterTheStopRestartsAndJoinsTheMessages) {
  // The service stops answering once it is stopped, also after the restart.
  std::thread silence([this] {
    test::eventually([this] { return stopped(); }, 10s);
    service.answer("GET", "status", Json{{"error", "down"}}, 503);
  });
  const std::string error = cycle();
  // Joined before the assertions, because ASSERT_NE can leave the test early and destroying a
  // thread that is still joinable ends the process.
  silence.join();
  const std::string joint = ". Could not restart Tarv after the stop request: ";
  const auto at = error.find(joint);
  ASSERT_NE(at, std::string::npos) << error;
  // The primary failure and the restart's own, which is the same wait failing again.
  EXPECT_EQ(error.substr(0, at), error.substr(at + joint.size())) << error;
  // "enable" belongs to the unit step and "start" to the restart attempted after the failure.
  EXPECT_EQ(systemctl_actions(), (Calls{"stop", "daemon-reload", "enable", "start"}));
  EXPECT_EQ(admin_calls().back(), "POST undrain");
}

TEST_F(SetupServiceControl, ReleaseFailureFailsEvenASuccess) {
  // The service refuses the undrain and this home has no store to change directly.
  service.answer("POST", "undrain", Json{{"error", "Store busy"}}, 500);
  const std::string error = cycle();
  // The message gives the error of the second attempt, opening the store file directly, and not
  // the service's "Store busy". The cycle itself succeeded, yet a drain left behind must not pass
  // as success.
  EXPECT_EQ(error, "Could not clear the setup-owned drain: unable to open database file at path " +
                       (home / "service.sqlite").native() + ". Run tarv undrain after restoring the service.");
}

TEST_F(SetupServiceControl, InterruptWhileReviewsRunReleasesTheDrainAndStopsNothing) {
  // The job stays in review, so the cycle is still waiting when the signal arrives.
  service.answer("GET", "status", Json::parse(R"({"repos":[],"jobs":[{"state":"reviewing"}],"draining":false})"));
  std::thread operator_presses_ctrl_c([this] {
    // By the third request the drain has been sent and the wait has begun. A signal sent before
    // setup handles SIGINT would end the whole test process.
    test::eventually([this] { return service.requests().size() >= 3; }, 10s);  // status, drain, a wait
    ::kill(::getpid(), SIGINT);
  });
  const std::string error = cycle();
  operator_presses_ctrl_c.join();
  EXPECT_EQ(error, "Setup interrupted. Run tarv setup to continue.");
  EXPECT_EQ(systemctl_actions(), Calls{});
  EXPECT_EQ(admin_calls().back(), "POST undrain");
}

}  // namespace
}  // namespace tarv
