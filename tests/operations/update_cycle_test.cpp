// The update's runtime cycle against a systemctl stand-in that really runs the
// unit: the previous release is the build's own `tarv run`, the new one the
// stub release; the service's administrative API is a stand-in.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "async_support.hpp"
#include "config/config_file.hpp"
#include "config/initial_config.hpp"
#include "fakes/background_tarv.hpp"
#include "fakes/fake_admin_service.hpp"
#include "fakes/release_archives.hpp"
#include "fakes/routed_http_server.hpp"
#include "fakes/tarv_process.hpp"
#include "fakes/stub_release.hpp"
#include "fakes/tool_standins.hpp"
#include "install/release_install.hpp"
#include "install/release_target.hpp"
#include "operations/systemd_unit.hpp"
#include "operations/tool_command.hpp"
#include "operations/update_cycle.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"
#include "test_support.hpp"
#include "util/json_file.hpp"
#include "util/ids.hpp"
#include "util/process_identity.hpp"

namespace tarv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Calls = std::vector<std::vector<std::string>>;

// A worker host in a temporary directory: a home whose "current" link names the previous release,
// the unit file under a private HOME, and a second release staged but not active. Tests set their
// systemctl rules first, then usually start the previous release, run cycle() and look at the
// link, the recorded systemctl calls and the JSON files in the home.
class UpdateCycle : public ::testing::Test {
 protected:
  UpdateCycle() {
    fs::create_directories(home);
    config = initial_config(home);
    config["role"] = "worker";
    config["port"] = test::free_loopback_port();
    config["serviceUrl"] = admin.url();  // a worker reconnects to it; the others ask it
    config["adminToken"] = kAdminToken;
    save_config(home, config);
    fs::create_directories(old_release);
    fs::create_symlink(test::tarv_binary(), old_release / "tarv");
    // The unit names home/current/tarv, not a release directory, so switching this one link
    // decides which release the next start runs.
    fs::create_symlink(old_release, home / "current");
    const fs::path unit_dir = user_home / ".config" / "systemd" / "user";
    fs::create_directories(unit_dir);
    test::write_file(unit_dir / unit, service_unit_text(home, home / "current" / "tarv", "/usr/bin:/bin"));
    // This is the path of the staged executable; its parent is the release directory that
    // "current" points to after a switch.
    staged = stage_release(home, test::kStubReleasePath, test::kStubTarvVersion);
  }

  // The role is changed in both places because cycle() passes the config in memory while a started
  // runtime reads the saved file.
  void set_role(const char* role) {
    config["role"] = role;
    save_config(home, config);
  }

  // The previous release runs, as systemd would have started it.
  pid_t start_previous() {
    test::run_async(io, systemctl_user_action(home, "start"));
    test::run_async(io, wait_for_service_ready(home, "0.3.1", ReadinessTiming{20s, 50ms}));
    return tools.launched_pids().back();
  }

  // The cycle's error message, or "" after success.
  std::string cycle() {
    UpdateCycleContext context{home, config, test::kStubTarvVersion, staged, std::nullopt, std::nullopt, {}};
    context.timing.worker_drain_limit = context.timing.active_reviews_limit = 20s;
    context.timing.worker_drain_interval = context.timing.active_reviews_interval = 20ms;
    context.timing.resume_limit = 10s;
    context.timing.resume_interval = 20ms;
    // A start that never becomes ready costs this long, and twice as long when the revert's start
    // fails as well.
    context.timing.readiness = ReadinessTiming{3s, 50ms};
    context.timing.answer_attempts = 3;
    context.timing.answer_interval = 20ms;
    try {
      test::run_async(io, cycle_runtime_for_update(context), 60s);
    } catch (const Error& e) {
      return e.message();
    }
    return "";
  }

  // systemctl's start and stop runs, in order.
  Calls unit_actions() const {
    Calls out;
    for (auto args : tools.call_args("systemctl")) {
      if (args.size() == 3 && (args[1] == "start" || args[1] == "stop")) out.push_back({args[1]});
    }
    return out;
  }
  std::vector<std::string> admin_requests() const {
    std::vector<std::string> out;
    for (const auto& request : admin.requests()) out.push_back(request.method + " " + request.path);
    return out;
  }
  // A file that can't be read gives null, so a comparison with one of its fields fails as an
  // ordinary expectation.
  Json read(const std::string& name) const { return read_json_file(home / name).value_or(Json()); }

  static constexpr const char* kAdminToken = "admin-token-for-the-update-cycle-tests";
  // The order of these members matters: they are built from top to bottom and destroyed in
  // reverse. The paths derive from root, PATH needs tools, and root goes last so that the
  // directory outlives the processes using it.
  test::TempDir root;
  fs::path home = root / "home";
  fs::path user_home = root / "user";
  fs::path old_release = home / "releases" / "0.3.1-previous";
  std::string unit = service_unit_name(home);
  Json config;
  fs::path staged;
  test::FakeAdminService admin{kAdminToken};
  test::ToolStandins tools{user_home, root / "bin", {"systemctl"}};
  test::ScopedEnv user{"HOME", user_home.string()};
  test::ScopedEnv path{"PATH", tools.path_value()};
  boost::asio::io_context io;
  test::LaunchedUnits launched{tools};  // first to go: kills and reaps what is left
};

// A runtime that never acknowledges a drain: it ignores SIGUSR1 and ends
// after `life`. A thread reaps it, so that its end is seen at once.
struct SilentRuntime {
  explicit SilentRuntime(const fs::path& home, std::chrono::milliseconds life) {
    struct sigaction ignore {}, previous {};
    // The signal is ignored before the fork and the child inherits that. Set in the child, it
    // would leave a moment in which SIGUSR1 still had its default action and ended the process.
    // The parent gets its old handler back afterwards.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGUSR1, &ignore, &previous);
    pid = ::fork();
    if (pid == 0) {
      ::usleep(static_cast<useconds_t>(life.count() * 1000));
      ::_exit(0);
    }
    ::sigaction(SIGUSR1, &previous, nullptr);
    // Until it is reaped, an ended child stays as a zombie whose pid still exists, and the drain
    // wait could take it for a live worker.
    reaper = std::thread([this] { ::waitpid(pid, nullptr, 0); });
    // This file makes the child pass for the running Tarv. The start time goes with the pid
    // because a pid alone can be reused by another process.
    test::write_file(home / "runtime.lock",
                     Json{{"pid", pid}, {"start", process_start_time(pid).value()}, {"nonce", "n"}}.dump());
  }
  // The kill comes before the join; otherwise the join would wait for the rest of the child's
  // life, up to 60 s in one test.
  ~SilentRuntime() {
    ::kill(pid, SIGKILL);
    reaper.join();
  }
  pid_t pid;
  std::thread reaper;
};

// Covers the ways the wait can end without a real acknowledgement. The limits are chosen so that
// each case has just one possible cause.
TEST(WorkerDrainWait, OnlyAFreshAcknowledgementOfTheDrainedProcessEndsIt) {
  test::TempDir home;
  boost::asio::io_context io;
  UpdateCycleTiming timing;
  timing.worker_drain_interval = 20ms;
  auto wait = [&] {
    try {
      test::run_async(io, wait_for_worker_drain(home.path(), timing));
    } catch (const Error& e) {
      return e.message();
    }
    return std::string("drained");
  };
  // No runtime: nothing to drain.
  EXPECT_EQ(wait(), "drained");
  {
    // An acknowledgement left by an earlier drain is removed before the signal.
    SilentRuntime runtime(home.path(), 10s);
    // The pid is the right one, so a check of the pid alone would accept this file. The timeout
    // shows that it was not taken as an answer.
    test::write_file(home / "drained.json", Json{{"pid", runtime.pid}, {"at", 1}}.dump());
    timing.worker_drain_limit = 300ms;
    EXPECT_EQ(wait(), "Timed out waiting for worker drain; Tarv has not been stopped");
    EXPECT_FALSE(fs::exists(home / "drained.json"));
  }
  {
    // The process ends after 300 ms, far below the 20 s limit, so the error must come from
    // noticing the exit and not from the timeout.
    SilentRuntime runtime(home.path(), 300ms);
    timing.worker_drain_limit = 20s;
    EXPECT_EQ(wait(), "Worker exited while draining");
  }
}

// Three attempts make exactly three requests, and the message is the "error" text of the 503 reply
// rather than its status. No runtime is started, as this wait talks to the admin API alone.
TEST_F(UpdateCycle, ServiceAnswerWaitGivesUpWithTheLastAttemptsError) {
  set_role("service");
  admin.answer("GET", "status", Json{{"error", "still starting"}}, 503);
  UpdateCycleTiming timing;
  timing.answer_attempts = 3;
  timing.answer_interval = 20ms;
  EXPECT_EQ(test::error_message_of([&] { test::run_async(io, wait_for_service_answer(config, timing)); }),
            "still starting");
  EXPECT_EQ(admin_requests(), (std::vector<std::string>(3, "GET /admin/status")));
}

// The plain worker path: drain acknowledged by the old process, stop, switch of the link, start,
// readiness of the new process.
TEST_F(UpdateCycle, WorkerIsDrainedStoppedSwitchedAndTheNewReleaseStarted) {
  tools.run_user_unit(unit);
  const pid_t previous = start_previous();
  ASSERT_EQ(cycle(), "");
  EXPECT_EQ(read("drained.json")["pid"], previous);
  // Exit status 0 shows that the old worker ended by itself on the stop and was not killed.
  EXPECT_EQ(launched.wait_exit(previous), 0);
  EXPECT_EQ(fs::read_symlink(home / "current"), staged.parent_path());
  ASSERT_EQ(tools.launched_pids().size(), 2u);
  // The pid must be that of the second launch; a ready.json left by the previous release would
  // carry the first pid and version 0.3.1.
  EXPECT_EQ(read("ready.json"), (Json{{"pid", tools.launched_pids()[1]}, {"version", test::kStubTarvVersion}}));
  EXPECT_EQ(unit_actions(), (Calls{{"start"}, {"stop"}, {"start"}}));
  EXPECT_FALSE(fs::exists(home / "undrained.json"));  // success never resumes
  // The real worker may or may not have contacted the service by now, so the list can be empty. If
  // it isn't, the first request must be the worker's own and not one to /admin/.
  EXPECT_TRUE(admin_requests().empty() || admin_requests().front().starts_with("POST /worker/"));
}

TEST_F(UpdateCycle, NewReleaseThatDoesNotStartIsRevertedToThePreviousOne) {
  tools.run_user_unit(unit);
  const fs::path previous_target = fs::read_symlink(home / "current");
  start_previous();
  // The marker stays in place during the revert, so it must stop the stub release alone: the
  // previous release still has to come up beside it.
  test::write_file(home / "stub-fail-start", "");
  EXPECT_EQ(cycle(), "Tarv did not finish starting\nThe previous release is active again and answered.");
  EXPECT_EQ(fs::read_symlink(home / "current"), previous_target);
  // The first start is the test's. The cycle then stops the old release, starts the new one, stops
  // that after the failed wait and starts the old one again.
  EXPECT_EQ(unit_actions(), (Calls{{"start"}, {"stop"}, {"start"}, {"stop"}, {"start"}}));
  // The previous release answers again (and, being a new process, is not
  // signalled to resume).
  test::run_async(io, wait_for_service_ready(home, "0.3.1", ReadinessTiming{20s, 50ms}));
  // One process each for the previous release, the new one that failed, and the previous one
  // started again.
  EXPECT_EQ(tools.launched_pids().size(), 3u);
  EXPECT_FALSE(fs::exists(home / "undrained.json"));
}

// The revert starts the previous release and waits for it as for the new
// one; one that does not come back is named with the next step.
TEST_F(UpdateCycle, APreviousReleaseThatDoesNotComeBackIsNamedWithTheNextStep) {
  // Each marker switches on one rule. With neither present the start falls through to the unit's
  // own rules, which is how start_previous() works at the top of every round.
  const fs::path refused = root / "start-refused";
  const fs::path ignored = root / "start-ignored";
  // Ahead of the unit's own rules: while a marker exists, every start is
  // refused, or answers without starting anything.
  tools.add_rule("systemctl", Json{{"prefix", {"--user", "start"}}, {"if_exists", refused.string()},
                                   {"stderr", "Job failed.\n"}, {"exit", 1}});
  tools.add_rule("systemctl", Json{{"prefix", {"--user", "start"}}, {"if_exists", ignored.string()}});
  tools.run_user_unit(unit);
  const struct {
    fs::path marker;
    std::string restored;  // the revert's text after the primary failure
  } cases[] = {
      {refused, "Could not restart selected runtime: systemctl exited"},
      {ignored, "Restored runtime did not answer: Tarv did not finish starting. Run tarv start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.marker.filename().string());
    const pid_t previous = start_previous();
    test::write_file(c.marker, "");
    const std::string failure = cycle();
    // Removed at once, or the next round's start_previous() would be caught by the same rule.
    fs::remove(c.marker);
    // The message reads "primary failure; revert failure", followed by a line on the state. The
    // text two characters past the first "; " is therefore the revert's, and a second "; " would
    // mean that a further error was appended.
    const std::size_t revert = failure.find("; ");
    ASSERT_NE(revert, std::string::npos) << failure;
    EXPECT_EQ(failure.substr(revert + 2, c.restored.size()), c.restored) << failure;
    EXPECT_TRUE(failure.ends_with(". Run tarv start\nThe previous release is active again but did not answer."))
        << failure;
    EXPECT_EQ(failure.find("; ", revert + 2), std::string::npos) << failure;
    EXPECT_EQ(fs::read_symlink(home / "current"), old_release);
    // Besides checking the exit, this waits until the old process is gone, so the next round
    // starts with no runtime.
    EXPECT_EQ(launched.wait_exit(previous), 0);
  }
}

TEST_F(UpdateCycle, FailureBeforeTheSwitchResumesTheWorkerItDrained) {
  // Stop is the first step after the drain, so failing it leaves the cycle with a drained worker
  // and an untouched link.
  tools.add_rule("systemctl", Json{{"prefix", {"--user", "stop"}}, {"exit", 1}});
  tools.run_user_unit(unit);
  const pid_t previous = start_previous();
  const std::string failure = cycle();
  EXPECT_TRUE(failure.starts_with("systemctl exited")) << failure;
  // No second part in the message: there was no switch to revert, and resuming the worker
  // succeeded.
  EXPECT_EQ(failure.find("; "), std::string::npos) << failure;
  EXPECT_EQ(fs::read_symlink(home / "current"), old_release);
  // The same process that was drained has acknowledged the resume, and the single launch below
  // shows that it wasn't restarted.
  EXPECT_EQ(read("undrained.json")["pid"], previous);
  EXPECT_EQ(read("worker-status.json")["state"], "running");
  EXPECT_TRUE(pid_alive(previous));
  EXPECT_EQ(tools.launched_pids().size(), 1u);
}

TEST_F(UpdateCycle, AWorkerAlreadyDrainingIsWaitedForButNeverResumed) {
  tools.add_rule("systemctl", Json{{"prefix", {"--user", "stop"}}, {"exit", 1}});
  tools.run_user_unit(unit);
  // The drain comes from the test, before the cycle looks, so the cycle doesn't own it. When its
  // stop fails it must leave the worker draining, as whoever asked for the drain still relies on
  // it.
  const pid_t previous = start_previous();
  ::kill(previous, SIGUSR1);
  ASSERT_TRUE(test::eventually(
      [&] { return read("worker-status.json")["state"] == "draining" && fs::exists(home / "drained.json"); }, 10s));
  EXPECT_NE(cycle(), "");
  EXPECT_FALSE(fs::exists(home / "undrained.json"));
  EXPECT_EQ(read("worker-status.json")["state"], "draining");
}

TEST_F(UpdateCycle, ServiceIsDrainedUntilNothingReviewsAndUndrainedAfterwards) {
  set_role("service");
  tools.run_user_unit(unit);
  admin.answer("GET", "status", Json{{"draining", false}, {"jobs", {{{"state", "reviewing"}}, {{"state", "queued"}}}}, {"repos", Json::array()}});
  admin.answer("POST", "drain", Json{{"draining", true}});
  admin.answer("POST", "undrain", Json{{"draining", false}});
  // The review ends once the cycle has looked twice while it ran.
  std::thread finish_review([&] {
    // Counted from the recorded requests. The first read is the look before the drain and the next
    // two are polls during the review, so three reads prove that the cycle kept waiting.
    const auto status_reads = [&] {
      const auto requests = admin_requests();
      return std::count(requests.begin(), requests.end(), "GET /admin/status");
    };
    EXPECT_TRUE(test::eventually([&] { return status_reads() >= 3; }));
    admin.answer("GET", "status", Json{{"draining", true}, {"jobs", {{{"state", "completed"}}}}, {"repos", Json::array()}});
  });
  const std::string failure = cycle();
  // Joined before the ASSERT below, because returning from the test with a joinable thread would
  // terminate the program.
  finish_review.join();
  ASSERT_EQ(failure, "");
  const auto requests = admin_requests();
  ASSERT_GE(requests.size(), 5u);
  EXPECT_EQ(requests[0], "GET /admin/status");
  EXPECT_EQ(requests[1], "POST /admin/drain");
  EXPECT_EQ(requests.back(), "POST /admin/undrain");
  EXPECT_GE(std::count(requests.begin(), requests.end(), "GET /admin/status"), 4);  // polled, then the answer
  EXPECT_EQ(unit_actions(), (Calls{{"stop"}, {"start"}}));
  EXPECT_EQ(read("ready.json")["version"], test::kStubTarvVersion);
}

// Three cycles on one home, each going one step further: a drain that isn't the cycle's, an
// undrain that fails but has a fallback, and a fallback that fails as well.
TEST_F(UpdateCycle, ServiceDrainSwitchIsClearedOnlyWhenOwnedWithItsFallbacks) {
  set_role("both");
  tools.run_user_unit(unit);
  const std::string cleared_failure_prefix = "Could not clear update drain: ";

  // A switch that was on before is neither turned on nor off.
  admin.answer("GET", "status", Json{{"draining", true}, {"jobs", Json::array()}, {"repos", Json::array()}});
  // The first status already says draining, so the cycle leaves the switch as it found it, even on
  // success.
  ASSERT_EQ(cycle(), "");
  const auto requests = admin_requests();
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "POST /admin/drain"), 0);
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "POST /admin/undrain"), 0);

  // A failing undrain falls back to deleting the record in the store.
  admin.clear_requests();
  admin.answer("GET", "status", Json{{"draining", false}, {"jobs", Json::array()}, {"repos", Json::array()}});
  admin.answer("POST", "drain", Json{{"draining", true}});
  admin.answer("POST", "undrain", Json{{"error", "broken"}}, 500);
  {
    // The inner scope closes the store before the cycle runs. The inserted row is the drain record
    // that the failing API leaves behind.
    auto store = open_store(home / "service.sqlite");
    store->with_lock([](Connection& c) {
      c.execute("INSERT INTO records(kind, id, value) VALUES('state', 'drain', '{}')");
    });
  }
  staged = stage_release(home, test::kStubReleasePath, "0.4.0");
  ASSERT_EQ(cycle(), "");
  {
    // Opened read-only, so the check can't create or change what it examines.
    Connection check((home / "service.sqlite").string(), SQLITE_OPEN_READONLY, [] { return std::int64_t{0}; });
    auto count = check.prepare("SELECT count(*) FROM records WHERE kind = 'state'");
    ASSERT_TRUE(count.step());
    EXPECT_EQ(count.column_int64(0), 0);
  }
  EXPECT_EQ(admin_requests().back(), "POST /admin/undrain");

  // Both failing fail a successful update with that text alone; no store is made.
  fs::remove_all(home / "service.sqlite");
  // The side files go with the database, or SQLite could find a log that belongs to a store no
  // longer there.
  fs::remove(home / "service.sqlite-wal");
  fs::remove(home / "service.sqlite-shm");
  const std::string failure = cycle();
  // The message starts with the drain text because the update itself worked; there is no earlier
  // failure to put before it.
  EXPECT_TRUE(failure.starts_with(cleared_failure_prefix)) << failure;
  EXPECT_TRUE(failure.ends_with(". Run tarv undrain after restoring the service")) << failure;
  EXPECT_EQ(failure.find("; "), std::string::npos) << failure;
  EXPECT_FALSE(fs::exists(home / "service.sqlite"));
}

// `tarv update` itself: the release host is a stand-in serving archives of
// the stub release.
class UpdateCommand : public UpdateCycle {
 protected:
  // Removing the base fixture's staged release means that a new directory under releases/ can come
  // only from the command under test.
  UpdateCommand() { fs::remove_all(staged.parent_path()); }  // the command stages its own

  // latest.txt, the archive holding `executable` as tarv, and its checksum list.
  void publish(const std::string& latest, const std::string& executable, bool matching_sum = true) {
    // Without a newline find() gives npos and the whole text is the version, so "0.2.9" works as
    // well as "0.4.0\n".
    const std::string version = latest.substr(0, latest.find('\n'));
    const std::string name = fmt::format("tarv-v{}-linux-{}.tar.gz", version, kReleaseArchWord);
    const std::string archive =
        test::gzip_of(test::tar_of({{"tarv", AE_IFREG, executable}, {"LICENSE", AE_IFREG, "MIT"}}));
    // The wrong digest keeps the 64 characters of a SHA-256 in hex, so the list stays well formed
    // and only the comparison fails.
    const std::string digest = matching_sum ? sha256_hex(archive) : std::string(64, '0');
    release_host.route("GET", "/latest.txt", test::text_response(200, latest));
    release_host.route("GET", fmt::format("/releases/v{}/{}", version, name), test::text_response(200, archive));
    release_host.route("GET", fmt::format("/releases/v{}/SHA256SUMS", version),
                       test::text_response(200, digest + "  " + name + "\n"));
  }
  std::map<std::string, std::string> env() const {
    return {{"HOME", user_home.string()},
            {"TARV_HOME", home.string()},
            {"PATH", tools.path_value()},
            {"TARV_RELEASE_BASE_URL", release_host.url()}};
  }
  test::TarvRun update(std::vector<std::string> args = {"update"}) { return test::run_tarv(args, env(), 60s); }
  std::vector<std::string> home_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(home)) names.push_back(entry.path().filename().string());
    return names;
  }
  // While it works, the update keeps its downloads in a ".update-" directory in the home; one
  // found after the command has ended was left behind.
  bool staging_left() const {
    const auto names = home_entries();
    return std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.starts_with(".update-"); });
  }

  test::RoutedHttpServer release_host;
  const std::string stub = test::read_file(test::kStubReleasePath);
};

TEST_F(UpdateCommand, WorkerHostRunsTheNewReleaseAfterwards) {
  tools.run_user_unit(unit);
  const pid_t previous = start_previous();
  publish("0.4.0\n", stub);
  const test::TarvRun run = update();
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Tarv updated to 0.4.0 and restarted.\n");
  EXPECT_EQ(read("drained.json")["pid"], previous);
  EXPECT_EQ(unit_actions(), (Calls{{"start"}, {"stop"}, {"start"}}));
  // The last launched process is the one that reported ready, with the version taken from
  // latest.txt.
  EXPECT_EQ(read("ready.json"), (Json{{"pid", tools.launched_pids().back()}, {"version", "0.4.0"}}));
  const fs::path active = fs::read_symlink(home / "current");
  EXPECT_TRUE(active.filename().string().starts_with("0.4.0-")) << active;
  EXPECT_EQ(test::read_file(active / "tarv"), stub);
  EXPECT_FALSE(fs::exists(active / "LICENSE"));  // only the executable is staged
  EXPECT_FALSE(staging_left());
}

// Without a user manager nothing could start Tarv again: the release is
// switched only while no `tarv run` holds runtime.lock, before any download.
TEST_F(UpdateCommand, WithoutAUserManagerTheReleaseIsSwitchedOnlyWhileTarvIsStopped) {
  // The prefix matches every --user call, so start and stop would fail in the same way as the
  // first probe.
  tools.add_rule("systemctl", Json{{"prefix", {"--user"}}, {"stderr", "Failed to connect to bus: No medium found\n"},
                                   {"exit", 1}});
  publish("0.4.0\n", stub);
  {
    // It lives for 60 s, so runtime.lock names a live process for as long as the update runs.
    SilentRuntime running(home, 60s);
    test::write_file(home / "ready.json", Json{{"pid", running.pid}, {"version", "0.3.1"}}.dump());  // it runs
    const test::TarvRun refused = update();
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.err.starts_with(fmt::format("Error: Stop tarv run (pid {}) first: ", running.pid))) << refused.err;
    EXPECT_EQ(release_host.requests().size(), 1u);  // latest.txt alone
    EXPECT_EQ(fs::read_symlink(home / "current"), old_release);
    // Release directories are named by version and the first 16 hex digits of the executable's
    // SHA-256, so the name the update would have used is known in advance.
    EXPECT_FALSE(fs::exists(home / "releases" / fmt::format("0.4.0-{}", sha256_hex(stub).substr(0, 16))));
  }
  // Ending the process leaves the files written for it, so they are removed to show a stopped
  // Tarv.
  fs::remove(home / "runtime.lock");
  fs::remove(home / "ready.json");
  const test::TarvRun run = update();
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Tarv updated to 0.4.0. Start tarv run again.\n");
  EXPECT_EQ(fs::read_symlink(home / "current").filename(), fmt::format("0.4.0-{}", sha256_hex(stub).substr(0, 16)));
  EXPECT_FALSE(fs::exists(home / "runtime.lock"));
  EXPECT_TRUE(unit_actions().empty());
  EXPECT_FALSE(staging_left());
}

TEST_F(UpdateCommand, NothingChangesUnlessTheNewReleaseIsVerified) {
  // Each row breaks one condition and keeps the others valid. The shell script prints the right
  // version and has a matching digest, so only the architecture check can refuse it; the "0.5.0"
  // row passes digest and architecture and fails on what the stub prints.
  const struct {
    const char* what;
    std::string latest;
    std::string executable;
    bool matching_sum;
    std::string outcome;  // standard output, or the error
  } cases[] = {
      {"same version", "0.3.1\n", stub, true, R"({"updated":false,"message":"Tarv is current."})"},
      {"older version", "0.2.9", stub, true, R"({"updated":false,"message":"Tarv is current."})"},
      {"other digest", "0.4.0\n", stub, false, "Error: Tarv release checksum verification failed\n"},
      {"other version printed", "0.5.0\n", stub, true,
       "Error: Downloaded Tarv executable reported an unexpected version\n"},
      {"not for this machine", "0.4.0\n", "#!/bin/sh\necho Tarv 0.4.0\n", true,
       "Error: Downloaded executable does not match the requested Linux architecture\n"},
      {"bad version text", "0.4.0-rc1\n", stub, true, "Error: Invalid stable release version: 0.4.0-rc1\n"},
  };
  for (const auto& c : cases) {
    publish(c.latest, c.executable, c.matching_sum);
    // JSON output applies to results alone: the error rows still expect plain text on standard
    // error.
    const test::TarvRun run = update({"--format", "json", "update"});
    if (c.outcome.starts_with("Error: ")) {
      EXPECT_EQ(run.status, 1) << c.what;
      EXPECT_EQ(run.err, c.outcome) << c.what;
    } else {
      EXPECT_EQ(run.status, 0) << c.what << run.err;
      // Parsing and dumping removes differences in spacing, but the texts are then compared as
      // they are, so the order of the keys counts.
      EXPECT_EQ(Json::parse(run.out).dump(), c.outcome) << c.what;
    }
    EXPECT_FALSE(staging_left()) << c.what;
    EXPECT_EQ(fs::read_symlink(home / "current"), old_release) << c.what;
  }
  EXPECT_TRUE(unit_actions().empty());

  // The release host may not redirect the update; a second update waits for no lock.
  test::FakeResponse moved = test::text_response(302, "");
  // The target is on the same host, and even so the 302 must be reported as a failure and not
  // followed.
  moved.headers.emplace_back("Location", release_host.url() + "/elsewhere");
  release_host.route("GET", "/latest.txt", moved);
  EXPECT_EQ(update().err, "Error: Release download failed (302 Found)\n");
  const RuntimeLockGuard held = acquire_install_lock(home);
  publish("0.4.0\n", stub);
  // The count is taken after the lock is held. That it stays the same shows that the update takes
  // the lock before it asks even for latest.txt.
  const std::size_t asked = release_host.requests().size();
  const test::TarvRun locked = update();
  EXPECT_EQ(locked.status, 1);
  EXPECT_NE(locked.err, "");
  EXPECT_EQ(release_host.requests().size(), asked);
}

TEST_F(UpdateCommand, InterruptDuringTheReviewWaitClearsTheDrainAndStopsNothing) {
  set_role("service");
  tools.run_user_unit(unit);
  publish("0.4.0\n", stub);
  // The review in this answer never ends, so the update stays in its wait until the signal
  // arrives.
  admin.answer("GET", "status", Json{{"draining", false}, {"jobs", {{{"state", "reviewing"}}}}, {"repos", Json::array()}});
  admin.answer("POST", "drain", Json{{"draining", true}});
  admin.answer("POST", "undrain", Json{{"draining", false}});
  // SIGHUP: the ssh session or the terminal went away.
  for (int signal : {SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    admin.clear_requests();
    test::BackgroundTarv running({"update"}, env());
    // The second status read can only be a poll after the drain, so the signal arrives when there
    // is a drain to clear.
    ASSERT_TRUE(test::eventually([&] {
      const auto requests = admin_requests();
      return std::count(requests.begin(), requests.end(), "GET /admin/status") >= 2;
    }));
    // The file records that this update owns the drain. It exists for as long as the drain does
    // and goes when the drain is cleared.
    EXPECT_TRUE(fs::exists(home / "update-drain.json"));
    running.signal(signal);
    EXPECT_EQ(running.wait_exit(), 1);
    EXPECT_EQ(running.err(), "Error: Update interrupted\n");
    EXPECT_EQ(admin_requests().back(), "POST /admin/undrain");
    EXPECT_FALSE(fs::exists(home / "update-drain.json"));
    EXPECT_TRUE(unit_actions().empty());
    EXPECT_EQ(fs::read_symlink(home / "current"), old_release);
    EXPECT_FALSE(staging_left());
  }
}

// An update killed outright after its drain leaves the drain on; the next
// update or start finds that its owner is gone and clears it, saying so once.
TEST_F(UpdateCommand, ADrainLeftByAKilledUpdateIsClearedByTheNextUpdateOrStart) {
  const std::string notice = "Drain left by an interrupted update cleared.\n";
  // The stop never returns: the update is caught between its drain and the stop.
  tools.add_rule("systemctl", Json{{"prefix", {"--user", "stop"}}, {"hang", true}});
  tools.run_user_unit(unit);
  admin.answer("GET", "status", Json{{"draining", false}, {"jobs", {{{"state", "reviewing"}}}}, {"repos", Json::array()}});
  admin.answer("POST", "drain", Json{{"draining", true}});
  admin.answer("POST", "undrain", Json{{"draining", false}});
  const struct {
    const char* role;
    const char* next;
  } cases[] = {{"service", "update"}, {"worker", "update"}, {"worker", "start"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.role) + " then " + c.next);
    set_role(c.role);
    const bool worker = std::string_view(c.role) == "worker";
    // The worker started in the second round is resumed at its end, so the third round uses the
    // same process.
    if (worker && !fs::exists(home / "ready.json")) start_previous();
    publish("0.4.0\n", stub);
    admin.clear_requests();
    // Counts all systemctl calls so far. A larger count whose last entry is a stop must come from
    // this round's update and not from an earlier one.
    const std::size_t stops_before = tools.calls("systemctl").size();
    test::BackgroundTarv killed({"update"}, env());
    ASSERT_TRUE(test::eventually([&] {
      if (!worker) {
        const auto requests = admin_requests();
        return std::count(requests.begin(), requests.end(), "GET /admin/status") >= 2;
      }
      const auto calls = tools.calls("systemctl");
      return calls.size() > stops_before && calls.back()["args"][1] == "stop";
    })) << killed.err();
    // SIGKILL can't be handled, so none of the tidying seen after an interrupt takes place and the
    // drain stays on.
    killed.signal(SIGKILL);
    if (worker) {
      // The stop it left holds its output open; it is this process's to reap once orphaned.
      const pid_t stop = tools.calls("systemctl").back()["pid"].get<pid_t>();
      ASSERT_GT(stop, 0);
      ::kill(stop, SIGKILL);
      ::waitpid(stop, nullptr, 0);
      EXPECT_EQ(read("worker-status.json")["state"], "draining");
    }
    killed.wait_exit();
    // This file is all the next command has to go by: it tells it that a drain is left and whose
    // it was.
    ASSERT_TRUE(fs::exists(home / "update-drain.json"));

    publish("0.3.1\n", stub);  // the next update finds nothing newer
    const test::TarvRun next = test::run_tarv({c.next}, env(), 60s);
    EXPECT_EQ(next.status, 0) << next.err;
    // The notice comes although there is no newer release to install, so the clearing doesn't
    // depend on an update going ahead.
    EXPECT_EQ(next.err, notice);
    EXPECT_FALSE(fs::exists(home / "update-drain.json"));
    if (worker) {
      EXPECT_EQ(read("worker-status.json")["state"], "running");
    } else {
      EXPECT_EQ(admin_requests().back(), "POST /admin/undrain");
    }
    // With the file gone there is nothing left to clear, so a second run prints no notice.
    const test::TarvRun again = update();
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err, "");
  }
}

TEST_F(UpdateCommand, InterruptDuringTheDownloadLeavesNoStagingOrLock) {
  publish("0.4.0\n", stub);
  // The archive's head and first bytes arrive; the rest would take a minute.
  const std::string name = fmt::format("tarv-v0.4.0-linux-{}.tar.gz", kReleaseArchWord);
  // Of the 1 MiB body 65536 bytes are sent before the 60 s pause, so the signal arrives with a
  // partly written archive on disk.
  test::FakeResponse slow = test::text_response(200, std::string(1 << 20, 'x'), "application/octet-stream");
  slow.pause_after = 65536;
  slow.delay = 60s;
  release_host.route("GET", "/releases/v0.4.0/" + name, slow);
  // What an update killed outright left goes with the next one.
  test::write_file(home / ".update-Left04" / name, "partial");
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    test::BackgroundTarv running({"update"}, env());
    // The staging directory can exist before the archive does. file_size() then sets the error and
    // returns a huge value that would pass "> 0", which is why the error is tested too.
    ASSERT_TRUE(test::eventually([&] {
      for (const auto& entry : fs::directory_iterator(home)) {
        std::error_code error;
        if (entry.path().filename().string().starts_with(".update-") &&
            entry.path().filename() != ".update-Left04" && fs::file_size(entry.path() / name, error) > 0 && !error) {
          return true;
        }
      }
      return false;
    })) << running.err();
    // Checked while the new download is under way: the old directory is removed before the archive
    // arrives, and not at the end of a successful update.
    EXPECT_FALSE(fs::exists(home / ".update-Left04"));
    running.signal(signal);
    EXPECT_EQ(running.wait_exit(), 1);
    EXPECT_EQ(running.err(), "Error: Update interrupted\n");
    EXPECT_FALSE(staging_left());
    // A lock left here would stand in the way of the next round's update, which has to get as far
    // as the download again.
    EXPECT_FALSE(fs::exists(home / "install.lock"));
    EXPECT_EQ(fs::read_symlink(home / "current"), old_release);
  }
  EXPECT_TRUE(unit_actions().empty());
}

}  // namespace
}  // namespace tarv
