#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "async/task.hpp"
#include "async_support.hpp"
#include "test_support.hpp"
#include "util/json_file.hpp"
#include "worker/worker_fixtures.hpp"
#include "worker/worker_loop.hpp"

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
  explicit TestWorker(SessionIndex sessions = {}) : WorkerHarness(std::move(sessions)) {
    context->timing.lease_poll_interval = 20ms;
    context->timing.lease_retry_delay = 150ms;
    context->timing.heartbeat_interval = 10s;
  }

  // `next` hands out the given job ids once each, then nothing.
  void lease_jobs(std::vector<std::string> ids) {
    auto queue = std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
    queue->second = std::move(ids);
    service.on("next", [queue](const Json&) {
      std::lock_guard lock(queue->first);
      if (queue->second.empty()) return Json(nullptr);
      std::string id = queue->second.front();
      queue->second.erase(queue->second.begin());
      return next_answer(id);
    });
  }

  std::size_t count(const std::string& action) const { return service.bodies(action).size(); }
  bool active(const std::string& id) const { return context->state.active.contains(id); }
};

// Runs the body with the worker started, then stops it as `run` does.
void with_running_worker(TestWorker& worker, std::function<asio::awaitable<void>()> body) {
  test::run_async(
      [&]() -> asio::awaitable<void> {
        co_await start_worker(worker.context);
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

TEST(WorkerLoop, FillsFreeSlotsAndAsksNothingWhileTheyAreFull) {
  TestWorker worker;
  worker.runtime->hold_reviews = true;
  worker.lease_jobs({"job-1", "job-2", "job-3"});
  with_running_worker(worker, [&]() -> asio::awaitable<void> {
    co_await eventually([&] { return worker.active("job-1") && worker.active("job-2"); });
    const std::size_t asked = worker.count("next");
    EXPECT_EQ(asked, 2u) << "slots are filled back to back";
    co_await pause_for(150ms);
    EXPECT_EQ(worker.count("next"), asked) << "no request while both slots are busy";

    worker.runtime->release.notify_one();
    co_await eventually([&] { return worker.active("job-3"); });
    Json third = worker.service.bodies("next").at(asked);
    EXPECT_EQ(third["active"].size(), 1u);
    EXPECT_EQ(worker.count("report"), 1u);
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
      auto guard = co_await worker.context->state_mutex.lock();
      worker.context->state.draining = true;
    }
    worker.context->lease_wake.notify_one();
    co_await pause_for(100ms);
    EXPECT_EQ(worker.count("next"), 1u) << "draining asks for nothing";
    {
      auto guard = co_await worker.context->state_mutex.lock();
      worker.context->state.draining = false;
    }
    worker.context->lease_wake.notify_one();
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
  EXPECT_NE(printed.find("Worker connection unavailable; reconnecting.\nWorker connection unavailable; reconnecting.\n"),
            std::string::npos)
      << "once per attempt";
  auto bodies = worker.service.bodies("next");
  EXPECT_EQ(bodies[0].dump(),
            R"({"defaults":{"model":null,"effort":null,"subagents":{"mode":"inherit","max":8},)"
            R"("retry":{"mode":"fixed","count":10,"delayMs":5000},"timeoutMs":0,"concurrency":2},)"
            R"("active":[],"sessions":{"old-job":")" + session + R"("}})");
  EXPECT_EQ(read_json_file(worker.home.path() / "worker-status.json").value()["connection"], "stopped");
}

TEST(WorkerLoop, RefusesAJobThatIsAlreadyActive) {
  TestWorker worker;
  worker.runtime->hold_reviews = true;
  worker.lease_jobs({"job-1", "job-1"});
  testing::internal::CaptureStderr();
  with_running_worker(worker, [&]() -> asio::awaitable<void> {
    co_await eventually([&] { return worker.count("next") >= 3; });
    EXPECT_TRUE(worker.active("job-1"));
    EXPECT_EQ(worker.runtime->provider_turns, 1);
  });
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("Service returned an invalid or already active review job.\n"), std::string::npos);
  // The review held at stop ends as interrupted and still reports.
  auto failed = worker.service.bodies("failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["kind"], "interrupted");
}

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
    co_await pause_for(100ms);
  });
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("Review o/r#7 interrupted; see local logs.\n"), std::string::npos);
  EXPECT_EQ(worker.count("heartbeat"), 1u) << "no heartbeat after the job was cancelled";
  Json failed = worker.service.bodies("failed").at(0);
  EXPECT_EQ(failed.dump(), R"({"id":"job-1","lease":"lease-job-1","kind":"interrupted","retryAfter":0})");
  EXPECT_NE(test::read_file(worker.home.path() / "logs" / "job-1.log").find("Interrupted"), std::string::npos);
}

}  // namespace
}  // namespace tarv
