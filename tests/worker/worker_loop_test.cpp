/*
 * Runs a worker against a fake service and checks how it leases jobs, answers heartbeats and
 * cleans up retained files. Most tests set a TestWorker's timings and canned answers first, since
 * the worker reads them once started, then pass with_running_worker a coroutine that waits for
 * request counts or active jobs. That helper starts the worker, runs the coroutine and stops the
 * worker, so checks placed after it see the stopped state, the captured stderr and the files left
 * behind. One maintenance test skips the worker and calls the pruning step directly on a
 * hand-built state.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "async/task.hpp"
#include "async_support.hpp"
#include "test_support.hpp"
#include "util/json_file.hpp"
#include "worker/worker_fixtures.hpp"
#include "util/time.hpp"
#include "worker/worker_loop.hpp"
#include "worker/worker_maintenance.hpp"

namespace tarv {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::next_answer;
using test::pause_for;

// A worker against the fake service, with short timings.
struct TestWorker : test::WorkerHarness {
  // Polls come 20ms apart so that tests end quickly, while the 10s heartbeat keeps heartbeats out
  // of tests that do not shorten it.
  explicit TestWorker(SessionIndex sessions = {}) : WorkerHarness(std::move(sessions)) {
    context->timing.lease_poll_interval = 20ms;
    context->timing.lease_retry_delay = 150ms;
    context->timing.heartbeat_interval = 10s;
  }

  // `next` hands out the given job ids once each, then nothing.
  void lease_jobs(std::vector<std::string> ids) {
    // The handler outlives this call, so it shares ownership of the queue, and the mutex keeps two
    // calls from taking the same id.
    auto queue = std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
    queue->second = std::move(ids);
    service.on("next", [queue](const Json&) {
      std::lock_guard lock(queue->first);
      // A null answer means there is no job to lease; the worker goes on polling.
      if (queue->second.empty()) return Json(nullptr);
      std::string id = queue->second.front();
      queue->second.erase(queue->second.begin());
      return next_answer(id);
    });
  }

  // Counts requests received, including those the service was told to fail.
  std::size_t count(const std::string& action) const { return service.bodies(action).size(); }
  bool active(const std::string& id) const { return context->state.active.contains(id); }
};

// Runs the body with the worker started, then stops it as `run` does.
void with_running_worker(TestWorker& worker, std::function<asio::awaitable<void>()> body) {
  // The lambda is a temporary that lives until run_async returns, so the references it captured
  // stay valid for as long as the coroutine runs.
  test::run_async(
      [&]() -> asio::awaitable<void> {
        co_await start_worker(worker.context);
        // co_await is not allowed inside a catch handler, so the exception is kept here, the
        // worker is stopped, and only then is it rethrown.
        std::exception_ptr failure;
        try {
          co_await body();
        } catch (...) {
          failure = std::current_exception();
        }
        co_await stop_worker(worker.context);
        if (failure) std::rethrow_exception(failure);
      }(),
      60s);
}

// The default concurrency is 2, so of three jobs the first two fill the slots and the third must
// wait for one to end. hold_reviews keeps the reviews from finishing until release is notified.
TEST(WorkerLoop, FillsFreeSlotsAndAsksNothingWhileTheyAreFull) {
  TestWorker worker;
  worker.runtime->hold_reviews = true;
  worker.lease_jobs({"job-1", "job-2", "job-3"});
  with_running_worker(worker, [&]() -> asio::awaitable<void> {
    co_await eventually([&] { return worker.active("job-1") && worker.active("job-2"); });
    const std::size_t asked = worker.count("next");
    EXPECT_EQ(asked, 2u) << "slots are filled back to back";
    // 150ms covers about seven polls of 20ms, enough to show a loop that kept asking with both
    // slots full.
    co_await pause_for(150ms);
    EXPECT_EQ(worker.count("next"), asked) << "no request while both slots are busy";

    // One notification lets one review finish, which frees one slot for job-3.
    worker.runtime->release.notify_one();
    co_await eventually([&] { return worker.active("job-3"); });
    // Bodies are indexed from zero, so with asked at 2 this is the third request. It was sent
    // after one review ended and before job-3 began, hence one active job.
    Json third = worker.service.bodies("next").at(asked);
    EXPECT_EQ(third["active"].size(), 1u);
    EXPECT_EQ(worker.count("report"), 1u);
    // Two reviews are still held and need one notification each; with the earlier report that
    // makes three.
    worker.runtime->release.notify_one();
    worker.runtime->release.notify_one();
    co_await eventually([&] { return worker.count("report") == 3; });
  });
  EXPECT_TRUE(worker.context->state.active.empty());
}

TEST(WorkerLoop, DrainStopsLeasingAndUndrainLeasesAtOnce) {
  TestWorker worker;
  worker.context->timing.lease_poll_interval = 5s;  // only the wake-up can be quick
  with_running_worker(worker, [&]() -> asio::awaitable<void> {
    co_await eventually([&] { return worker.count("next") == 1; });
    {
      // The guard's scope closes before the wake-up, so the woken loop does not have to wait for
      // state_mutex.
      auto guard = co_await worker.context->state_mutex.lock();
      worker.context->state.draining = true;
    }
    // Waking the loop makes it look at the draining flag now. Without this, the check below would
    // pass merely because the loop was asleep for 5s.
    worker.context->lease_wake.notify_one();
    co_await pause_for(100ms);
    EXPECT_EQ(worker.count("next"), 1u) << "draining asks for nothing";
    {
      auto guard = co_await worker.context->state_mutex.lock();
      worker.context->state.draining = false;
    }
    worker.context->lease_wake.notify_one();
    // The 2s limit is shorter than the 5s poll interval, so an ordinary poll cannot satisfy this
    // wait.
    co_await eventually([&] { return worker.count("next") == 2; }, 2s);
  });
}

TEST(WorkerLoop, SendsSavedSessionsAndReconnectsAfterFailures) {
  const std::string session = "0123abcd-0123-4567-89ab-0123456789ab";
  TestWorker worker(SessionIndex{{"old-job", session}});
  worker.service.fail("next");
  testing::internal::CaptureStderr();
  with_running_worker(worker, [&]() -> asio::awaitable<void> {
    // A third attempt means the first two failures have both been reported.
    co_await eventually([&] { return worker.count("next") >= 3; });
    EXPECT_EQ(worker.context->state.connection, "unavailable");
  });
  const std::string printed = testing::internal::GetCapturedStderr();
  // The same line twice in a row shows that the message is repeated for a failure that follows
  // another, not printed only when the connection is first lost.
  EXPECT_NE(printed.find("Worker connection unavailable; reconnecting.\nWorker connection unavailable; reconnecting.\n"),
            std::string::npos)
      << "once per attempt";
  auto bodies = worker.service.bodies("next");
  // Comparing the dumped text fixes key order as well as values. The saved session goes out with
  // the very first request, although no job is active.
  EXPECT_EQ(bodies[0].dump(),
            R"({"defaults":{"model":null,"effort":null,"subagents":{"mode":"inherit","max":8},)"
            R"("retry":{"mode":"fixed","count":10,"delayMs":5000},"timeoutMs":0,"concurrency":2},)"
            R"("active":[],"sessions":{"old-job":")" + session + R"("}})");
  // Stopping writes the status file once more, replacing the "unavailable" seen while the worker
  // ran.
  EXPECT_EQ(read_json_file(worker.home.path() / "worker-status.json").value()["connection"], "stopped");
}

// The service hands out job-1 twice. The second answer must be refused without disturbing the
// review already running under that id.
TEST(WorkerLoop, RefusesAJobThatIsAlreadyActive) {
  TestWorker worker;
  worker.runtime->hold_reviews = true;
  worker.lease_jobs({"job-1", "job-1"});
  testing::internal::CaptureStderr();
  with_running_worker(worker, [&]() -> asio::awaitable<void> {
    // The first two requests get job-1 and the third comes after the refusal, so the loop has
    // carried on.
    co_await eventually([&] { return worker.count("next") >= 3; });
    EXPECT_TRUE(worker.active("job-1"));
    // A single provider turn shows that the duplicate started no review of its own.
    EXPECT_EQ(worker.runtime->provider_turns, 1);
  });
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("Service returned an invalid or already active review job.\n"), std::string::npos);
  // The review held at stop ends as interrupted and still reports.
  auto failed = worker.service.bodies("failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["kind"], "interrupted");
}

// The review is held and never released, so only the cancel in the heartbeat answer can end it
// before the worker stops.
TEST(WorkerLoop, HeartbeatAnsweredWithCancelInterruptsTheReview) {
  TestWorker worker;
  worker.context->timing.heartbeat_interval = 30ms;
  worker.runtime->hold_reviews = true;
  worker.lease_jobs({"job-1"});
  worker.service.on("heartbeat", [](const Json&) { return Json{{"cancel", true}}; });
  testing::internal::CaptureStderr();
  with_running_worker(worker, [&]() -> asio::awaitable<void> {
    co_await eventually([&] { return worker.count("failed") == 1; });
    co_await eventually([&] { return !worker.active("job-1"); });
    // Three more heartbeats of 30ms would fit in this pause if the heartbeat task had outlived its
    // job.
    co_await pause_for(100ms);
  });
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("Review o/r#7 interrupted; see local logs.\n"), std::string::npos);
  EXPECT_EQ(worker.count("heartbeat"), 1u) << "no heartbeat after the job was cancelled";
  Json failed = worker.service.bodies("failed").at(0);
  EXPECT_EQ(failed.dump(), R"({"id":"job-1","lease":"lease-job-1","kind":"interrupted","retryAfter":0})");
  EXPECT_NE(test::read_file(worker.home.path() / "logs" / "job-1.log").find("Interrupted"), std::string::npos);
}

// The service's job list as the maintenance task hands it on: final jobs
// lose their saved sessions, and a job still running here is never final,
// nor taken for one the list no longer names when it was leased after the
// answer.
TEST(WorkerMaintenance, PrunesFinalSessionsAndKeepsRunningJobs) {
  WorkerState state;
  state.sessions = {{"done", "s1"}, {"gone", "s2"}, {"moved", "s3"}, {"broke", "s4"}, {"running", "s5"}};
  state.active.emplace("running", ActiveReview{Json("o/r"), Json(1), CancellationToken()});
  state.active.emplace("late", ActiveReview{Json("o/r"), Json(2), CancellationToken()});
  const Json jobs = Json::array({Json{{"id", "done"}, {"state", "completed"}},
                                 Json{{"id", "gone"}, {"state", "cancelled"}},
                                 Json{{"id", "moved"}, {"state", "superseded"}},
                                 Json{{"id", "broke"}, {"state", "failed"}},
                                 Json{{"id", "running"}, {"state", "completed"}, {"updatedAt", 1}},
                                 Json{{"id", "unknown"}, {"state", "paused"}}});
  // The service calls "running" completed, so its saved session goes like those of done, gone and
  // moved, even though the job is active here. Only "broke" keeps one, as a failed job is not
  // final for sessions.
  const Json swept = prune_final_sessions(state, jobs);
  EXPECT_EQ(state.sessions, (SessionIndex{{"broke", "s4"}}));
  Json expected = jobs;
  // Index 4 is "running": only its state changes, and its updatedAt of 1 stays.
  expected[4]["state"] = "reviewing";
  // "late" is active here but not in the answer, so it is appended as reviewing, which keeps it
  // from looking like a job the service has forgotten.
  expected.push_back(Json{{"id", "late"}, {"state", "reviewing"}});
  EXPECT_EQ(swept, expected);
}

// Started with the worker: the first pass at once, saved sessions of final
// jobs dropped, expired files swept, and one line when some could not be.
TEST(WorkerMaintenance, FirstPassAtStartSweepsExpiredFiles) {
  const std::string young = "11111111-2222-3333-4444-555555555555";
  const std::string old = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
  TestWorker worker(SessionIndex{{"job-young", young}, {"job-old", old}});
  worker.context->timing.lease_poll_interval = 10s;
  worker.context->timing.maintenance_interval = 30ms;
  const test::TempDir elsewhere;
  // Named after the expired job, so that a sweep which followed the reports link would find
  // something to delete.
  test::write_file(elsewhere / "job-old.json", "{}");
  const fs::path& home = worker.home.path();
  fs::create_directories(home / "sources" / "job-old");
  fs::create_directories(home / "sources" / "job-young");
  fs::create_directory_symlink(elsewhere.path(), home / "reports");  // a warning, its target untouched
  // The transcript is tied to job-old only by the session id at the end of its file name.
  const fs::path transcript = home / "codex" / "sessions" / "2026" / "01" / "02" / ("rollout-2026-01-02T03-04-05-" + old + ".jsonl");
  fs::create_directories(transcript.parent_path());
  test::write_file(transcript, "{}\n");
  // Both jobs are final, but with a period of 7 days only job-old, last updated at 1, has expired;
  // job-young was updated just now.
  worker.service.on("maintenance", [&](const Json&) {
    return Json{{"retentionDays", 7},
                {"jobs", Json::array({Json{{"id", "job-young"}, {"state", "cancelled"}, {"updatedAt", now_ms()},
                                           {"session", young}},
                                      Json{{"id", "job-old"}, {"state", "completed"}, {"updatedAt", 1},
                                           {"session", old}}})}};
  });
  testing::internal::CaptureStderr();
  with_running_worker(worker, [&]() -> asio::awaitable<void> {
    // The second request comes after the first pass ended.
    co_await eventually([&] { return worker.count("maintenance") >= 2; });
  });
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(worker.service.bodies("maintenance").at(0), Json::object());
  // Sessions are dropped for being final, not for age, so job-young loses its session while its
  // source directory stays.
  EXPECT_TRUE(worker.context->state.sessions.empty());
  EXPECT_FALSE(fs::exists(home / "sources" / "job-old"));
  EXPECT_TRUE(fs::exists(home / "sources" / "job-young")) << "younger than the period";
  EXPECT_FALSE(fs::exists(transcript));
  EXPECT_TRUE(fs::exists(elsewhere / "job-old.json"));
  EXPECT_NE(printed.find("Some retained review files could not be cleaned; inspect local file permissions.\n"),
            std::string::npos)
      << printed;
  // The service answered, so the pass ran. A file that cannot be cleaned gives its own warning and
  // does not count as a deferral.
  EXPECT_EQ(printed.find("deferred"), std::string::npos) << printed;
}

// An answer cut short may leave out a job finished within the period: the
// pass sweeps what it names and leaves the month-old files of the rest.
TEST(WorkerMaintenance, AnAnswerCutShortLeavesTheJobsItDoesNotNameAlone) {
  TestWorker worker;
  worker.context->timing.lease_poll_interval = 10s;
  worker.context->timing.maintenance_interval = 30ms;
  const fs::path& home = worker.home.path();
  for (const char* id : {"job-old", "job-unnamed"}) {
    fs::create_directories(home / "sources" / id);
    // Both directories are 30 days old against a period of 7, so age alone would condemn either
    // one. Only cutShort and the missing name protect job-unnamed.
    fs::last_write_time(home / "sources" / id, fs::file_time_type::clock::now() - std::chrono::hours(30 * 24));
  }
  worker.service.on("maintenance", [&](const Json&) {
    return Json{{"retentionDays", 7},
                {"jobs", Json::array({Json{{"id", "job-old"}, {"state", "completed"}, {"updatedAt", 1}}})},
                {"cutShort", true}};
  });
  with_running_worker(worker, [&]() -> asio::awaitable<void> {
    co_await eventually([&] { return worker.count("maintenance") >= 2; });
  });
  EXPECT_FALSE(fs::exists(home / "sources" / "job-old"));
  EXPECT_TRUE(fs::exists(home / "sources" / "job-unnamed"));
}

TEST(WorkerMaintenance, UnreachableServiceDefersOnceAWaitAndStoppingSaysNothing) {
  {
    TestWorker worker;
    // With an hour between attempts, a second request within this test could only come from a
    // retry that skipped the wait.
    worker.context->timing.maintenance_interval = std::chrono::hours(1);
    worker.service.fail("maintenance");
    testing::internal::CaptureStderr();
    with_running_worker(worker, [&]() -> asio::awaitable<void> {
      co_await eventually([&] { return worker.count("maintenance") == 1; }, 2s);
      co_await pause_for(100ms);
    });
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(worker.count("maintenance"), 1u) << "the next attempt waits one interval";
    const std::string deferred = "Review retention cleanup deferred until the next maintenance check.\n";
    const auto at = printed.find(deferred);
    EXPECT_NE(at, std::string::npos) << printed;
    // Searching again from just past the first match proves the line was printed once. If it was
    // missing, at + 1 wraps round to 0 and this search finds nothing either, leaving the check
    // above to fail.
    EXPECT_EQ(printed.find(deferred, at + 1), std::string::npos) << printed;
  }
  {
    // The worker stops while its request waits for an answer.
    TestWorker worker;
    // The handler holds its own references to both flags, and they are atomic because it blocks in
    // a different thread from the one that sets and reads them here.
    auto asked = std::make_shared<std::atomic<bool>>(false);
    auto released = std::make_shared<std::atomic<bool>>(false);
    worker.service.on("maintenance", [asked, released](const Json&) {
      *asked = true;
      // Waits at most 500 times 10ms, about 5s, so the handler returns even if released is never
      // set.
      for (int i = 0; i < 500 && !*released; ++i) std::this_thread::sleep_for(10ms);
      return Json{{"retentionDays", 7}, {"jobs", Json::array()}};
    });
    testing::internal::CaptureStderr();
    with_running_worker(worker, [&]() -> asio::awaitable<void> {
      // The body ends as soon as the request has arrived, so stop_worker runs while the answer is
      // still outstanding.
      co_await eventually([&] { return asked->load(); });
    });
    *released = true;
    // A request cut off by stopping is not an unreachable service, so no deferral is announced.
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("Review retention"), std::string::npos);
  }
}

}  // namespace
}  // namespace tarv
