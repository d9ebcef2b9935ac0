// start, stop, service-restart and logs against the systemd stand-ins.
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include "fakes/background_tarv.hpp"
#include "operations/systemd_unit.hpp"
#include "operations/tool_command.hpp"
#include "operator_host.hpp"
#include "util/json_file.hpp"
#include "util/process_identity.hpp"

namespace tarv::test {
namespace {

using Args = std::vector<std::string>;

// Each test starts with a configured host that has both roles, and with the unit name derived from
// its home, which the expected systemctl arguments repeat.
class ServiceControl : public OperatorHost {
 protected:
  void SetUp() override {
    configure("both");
    unit = service_unit_name(home);
  }
  std::string unit;
};

TEST_F(ServiceControl, StartWaitsForTheRuntimeThenPrints) {
  // Without this nothing would name a ready runtime, and start would wait for one after systemctl
  // returned.
  runtime_appears_on_start();
  const TarvRun run = tarv({"start"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Tarv started. Run tarv status to see repositories and reviews.\n");
  const auto calls = tools.calls("systemctl");
  // Exactly two calls: the start itself, then one MainPID query, which is enough because the
  // runtime already looks ready by then.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["args"], Json({"--user", "start", unit}));
  EXPECT_EQ(calls[1]["args"], Json({"--user", "show", unit, "--property=MainPID", "--value"}));
  // The action runs attached to the terminal, the query captured in a group
  // of its own.
  EXPECT_EQ(calls[0]["pgid"], calls[0]["parent_pgid"]);
  // A process group different from the parent's shows that the query was run in a group of its
  // own.
  EXPECT_NE(calls[1]["pgid"], calls[1]["parent_pgid"]);
  // Children see the allow-listed environment only.
  EXPECT_EQ(calls[0]["env"]["XDG_RUNTIME_DIR"], "/run/user/test");
  // The tarv run was given its home and release address through its environment, but these two
  // must not be handed on to systemctl.
  EXPECT_FALSE(calls[0]["env"].contains("TARV_HOME"));
  EXPECT_FALSE(calls[0]["env"].contains("TARV_RELEASE_BASE_URL"));

  const TarvRun json = tarv({"--format", "json", "service-restart"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, "{\n  \"restarted\": true\n}\n");
  EXPECT_EQ(tools.call_args("systemctl")[2], (Args{"--user", "restart", unit}));
}

TEST_F(ServiceControl, StopPrintsAsSoonAsSystemctlReturns) {
  const TarvRun run = tarv({"stop"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Tarv stopped. Run tarv start when you are ready.\n");
  // The whole list is compared, so a MainPID query after the stop would fail here. No runtime
  // holds the lock in this test, and there is nothing to ask about.
  EXPECT_EQ(tools.call_args("systemctl"), (std::vector<Args>{{"--user", "stop", unit}}));
  EXPECT_EQ(tarv({"--format", "json", "stop"}).out, "{\n  \"stopped\": true\n}\n");
}

TEST_F(ServiceControl, StopNamesALiveRuntimeThatIsNotTheUnits) {
  // This test process stands for a runtime that holds the lock after the
  // unit stopped: the unit's own while systemd names it, else a tarv run.
  const std::string pid = std::to_string(getpid());
  // The lock carries the real start time of this process along with its pid, because a pid alone
  // could have been reused by another process.
  write_json_file(home / "runtime.lock", Json{{"pid", getpid()},
                                              {"start", process_start_time(getpid()).value()},
                                              {"nonce", std::string(32, '0')}});
  struct Case {
    std::string main_pid;
    int status;
    std::string out;
    std::string err;
  };
  // With MainPID equal to the lock's pid, the lock holder is the unit's own process and the stop
  // counts as done. With MainPID 0 the unit has no process, so the same live pid must be a runtime
  // started by hand, and the command fails and names it.
  const Case cases[] = {
      {pid, 0, "Tarv stopped. Run tarv start when you are ready.\n", ""},
      {"0", 1, "",
       "Error: The Tarv service is stopped, but Tarv still runs here as tarv run (pid " + pid +
           "): stop it with Ctrl-C in its terminal or kill -TERM " + pid + ".\n"},
  };
  for (const Case& c : cases) {
    // Drops the answer of the round before, so that only this round's MainPID applies. In the
    // first round there is no file yet, which remove accepts without an error.
    std::filesystem::remove(tools.home() / ".fake-tools" / "systemctl.json");
    tools.add_rule("systemctl", Json{{"prefix", {"--user", "show", unit}}, {"stdout", c.main_pid + "\n"}});
    const TarvRun run = tarv({"stop"});
    EXPECT_EQ(run.status, c.status) << c.main_pid;
    EXPECT_EQ(run.out, c.out) << c.main_pid;
    EXPECT_EQ(run.err, c.err) << c.main_pid;
  }
}

TEST_F(ServiceControl, FailingSystemctlFailsTheCommandWithoutResult) {
  // The rule matches on the first arguments only, so it applies whatever the unit is called.
  tools.add_rule("systemctl", Json{{"prefix", {"--user", "start"}}, {"exit", 5}, {"stderr", "Unit not found.\n"}});
  const TarvRun run = tarv({"start"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  // systemctl's own words reach the terminal once, then the status.
  EXPECT_EQ(run.err, "Unit not found.\nError: systemctl exited exit status: 5\n");
  EXPECT_EQ(tools.calls("systemctl").size(), 1u);  // no readiness wait

  // Silent, it still gets a cause with the next steps.
  tools.add_rule("systemctl", Json{{"prefix", {"--user", "stop"}}, {"exit", 1}});
  const TarvRun silent = tarv({"stop"});
  EXPECT_EQ(silent.status, 1);
  EXPECT_EQ(silent.err, "Error: systemctl exited exit status: 1\n" + std::string(kSilentSystemctlHint) + "\n");
}

// One rule makes every systemctl --user call fail as it does on a host without a user manager. It
// stays in force until it is removed near the end, so the config and status runs in between see
// the same host.
TEST_F(ServiceControl, UnreachableUserManagerNamesTheNextStep) {
  const std::string bus = "Failed to connect to bus: No medium found\n";
  const std::string hint = std::string(kUserManagerHint) + "\n";
  tools.add_rule("systemctl", Json{{"prefix", {"--user"}}, {"exit", 1}, {"stderr", bus}});
  for (const char* command : {"start", "stop", "service-restart"}) {
    const TarvRun run = tarv({command});
    EXPECT_EQ(run.status, 1) << command;
    EXPECT_EQ(run.out, "") << command;
    // Printed once; the hint is a sentence of its own on the last line.
    EXPECT_EQ(run.err, bus + "Error: systemctl exited exit status: 1\n" + hint) << command;
  }
  // No prefix is given, so this answers every journalctl call.
  tools.add_rule("journalctl", Json{{"exit", 1}, {"stderr", bus}});
  const TarvRun logs = tarv({"logs"});
  EXPECT_EQ(logs.status, 1);
  EXPECT_EQ(logs.err, bus + "Error: Could not read the service logs. Run tarv doctor to check the installation\n" + hint);

  // What says "tarv start" or "tarv service-restart" names tarv run too, as
  // a notice on standard error.
  const TarvRun saved = tarv({"config", "worker.concurrency", "2"});
  EXPECT_EQ(saved.status, 0) << saved.err;
  EXPECT_EQ(saved.out, "Saved worker.concurrency.\nRun tarv service-restart to apply it.\n");
  EXPECT_EQ(saved.err, std::string(kForegroundRestartHint) + "\n");
  std::string gone;
  {
    // The server gets an address and is destroyed at the end of this block, which leaves a URL
    // where nothing listens any more.
    RoutedHttpServer stopped;
    gone = stopped.url();
  }
  // Writes config.json anew, so status now asks the dead address for the service's document.
  configure("both", Json{{"serviceUrl", gone}});
  const TarvRun status = tarv({"status"});
  EXPECT_EQ(status.status, 1);
  const std::string unreachable = "Error: Could not reach Tarv at " + gone +
                                  ". Run tarv start on the service machine, then tarv doctor.\n" +
                                  kForegroundRunHint + "\n  Cause: ";
  // Only the beginning is compared, because the text after "Cause:" comes from the failed
  // connection. rfind with position 0 can match at the start alone, which makes it a prefix test.
  EXPECT_EQ(status.err.rfind(unreachable, 0), 0u) << status.err;
  // A worker's status keeps its own words in both formats; the hint follows
  // on standard error.
  configure("worker");
  const TarvRun worker = tarv({"status"});
  EXPECT_EQ(worker.status, 0) << worker.err;
  EXPECT_NE(worker.out.find("Worker is not running. Run tarv start, then tarv doctor to check this worker.\n"),
            std::string::npos)
      << worker.out;
  // The hint must not leak into standard output, where it would mix with the worker's own text.
  EXPECT_EQ(worker.out.find(kForegroundRunHint), std::string::npos) << worker.out;
  EXPECT_EQ(worker.err.rfind(std::string(kForegroundRunHint) + "\n", 0), 0u) << worker.err;
  const TarvRun worker_json = tarv({"--format", "json", "status"});
  EXPECT_EQ(worker_json.status, 0) << worker_json.err;
  // The JSON document is compared whole, so an added field or a hint printed behind it would fail.
  EXPECT_EQ(worker_json.out,
            "{\n  \"message\": \"No worker status yet. Run tarv start, then tarv doctor to check this worker.\"\n}\n");
  EXPECT_EQ(worker_json.err.rfind(std::string(kForegroundRunHint) + "\n", 0), 0u) << worker_json.err;

  // With a user manager they stay as they were.
  std::filesystem::remove(tools.home() / ".fake-tools" / "systemctl.json");
  configure("both", Json{{"serviceUrl", gone}});
  EXPECT_EQ(tarv({"config", "worker.concurrency", "2"}).out,
            "Saved worker.concurrency.\nRun tarv service-restart to apply it.\n");
  const TarvRun plain = tarv({"status"});
  // The service is still out of reach, so status still has an error to report. Only the hint has
  // to be gone.
  EXPECT_EQ(plain.err.find(kForegroundRunHint), std::string::npos) << plain.err;
}

TEST_F(ServiceControl, LogsWithoutAJournalEndAtOnceWithTheNextStep) {
  // journalctl -f finds no journal and would wait for ever: the command ends
  // by itself (about a second on an idle machine), long before the deadline.
  tools.add_rule("journalctl", Json{{"stderr", "No journal files were found.\n"}, {"hang", true}});
  const TarvRun run = tarv({"logs"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "Error: No journal of Tarv can be read here. Where Tarv runs with tarv run, its logs are in that terminal\n");
  const pid_t journal = tools.calls("journalctl").at(0)["pid"];
  // Signal 0 delivers nothing and only asks whether the process exists. It also succeeds for a
  // process that has ended but has not been reaped, hence the repeated tries for up to ten
  // seconds.
  EXPECT_TRUE(eventually([&] { return ::kill(journal, 0) != 0; }, std::chrono::seconds(10)));
}

TEST_F(ServiceControl, LogsFollowsTheUnitJournalInTheTerminal) {
  tools.add_rule("journalctl", Json{{"stdout", "line one\n"}});
  const TarvRun run = tarv({"logs"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "line one\n");  // journalctl writes to the inherited terminal
  const auto calls = tools.calls("journalctl");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["args"], Json({"--user", "-u", unit, "-f"}));
  // Sharing the parent's group keeps journalctl among the processes that a Ctrl-C in the terminal
  // reaches.
  EXPECT_EQ(calls[0]["pgid"], calls[0]["parent_pgid"]);
  EXPECT_FALSE(calls[0]["env"].contains("TARV_HOME"));
  EXPECT_EQ(calls[0]["env"]["XDG_RUNTIME_DIR"], "/run/user/test");
}

TEST_F(ServiceControl, LogsFailures) {
  const std::string unreadable = "Error: Could not read the service logs. Run tarv doctor to check the installation\n";
  // A journalctl that ends other than with success, by any signal too, is a failure.
  for (const Json& ending : {Json{{"exit", 1}}, Json{{"signal", SIGKILL}}, Json{{"signal", SIGINT}},
                             Json{{"signal", SIGTERM}}}) {
    // Removes the rule of the round before, so that each ending is tried alone.
    std::filesystem::remove(tools.home() / ".fake-tools" / "journalctl.json");
    tools.add_rule("journalctl", ending);
    const TarvRun ended = tarv({"logs"});
    EXPECT_EQ(ended.status, 1) << ending.dump();
    EXPECT_EQ(ended.err, unreadable) << ending.dump();
  }

  std::filesystem::remove(tools.bin() / "journalctl");
  const TarvRun run = tarv({"logs"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err.rfind("Error: Could not open the service logs. Tarv uses journalctl on Linux\n  Cause: ", 0), 0u)
      << run.err;
}

// Ending tarv logs from outside must end the journalctl it started and still report a failure.
// Each signal gets its own run.
TEST_F(ServiceControl, LogsTerminatedTakesJournalctlAlong) {
  tools.add_rule("journalctl", Json{{"stdout", "line one\n"}, {"hang", true}});
  for (int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    BackgroundTarv logs({"logs"}, env());
    // The line proves that journalctl is up and has recorded its pid. A signal sent earlier could
    // arrive before there is a child to take along.
    ASSERT_TRUE(logs.wait_for_output("line one\n"));
    // The record holds the calls of both rounds, so the last entry belongs to this one.
    const pid_t journal = tools.calls("journalctl").back()["pid"];
    logs.signal(signal);
    // Otherwise journalctl would go on following the journal on the terminal.
    const bool journal_ended = eventually([&] { return ::kill(journal, 0) != 0; }, std::chrono::seconds(10));
    if (!journal_ended) ::kill(journal, SIGKILL);
    EXPECT_TRUE(journal_ended);
    EXPECT_EQ(logs.wait_exit(), 1);
    EXPECT_EQ(logs.err(), "Error: Could not read the service logs. Run tarv doctor to check the installation\n");
  }
}

// The configuration written in SetUp is removed again. Each command must then stop at the same
// message before it runs a tool or sends a request, which the three empty records below confirm.
TEST_F(ServiceControl, EveryCommandNeedsTheConfiguration) {
  std::filesystem::remove(home / "config.json");
  for (const char* command : {"status", "logs", "run", "start"}) {
    const TarvRun run = tarv({command});
    EXPECT_EQ(run.status, 1) << command;
    EXPECT_EQ(run.err, "Error: Tarv is not configured. Run tarv setup.\n") << command;
  }
  EXPECT_TRUE(tools.calls().empty());
  EXPECT_TRUE(service.requests().empty());
  EXPECT_TRUE(release_host.requests().empty());
}

TEST_F(ServiceControl, LoginNeedsAWorker) {
  configure("service");
  EXPECT_EQ(tarv({"login"}).err, "Error: This host has no worker\n");
  // The role is checked before anything is launched.
  EXPECT_TRUE(tools.calls().empty());
}

}  // namespace
}  // namespace tarv::test
