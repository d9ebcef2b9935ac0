// After a worker was stopped during a review, its next start continues the
// saved Codex session once the operator resumes the paused review.
#include <gtest/gtest.h>

#include <filesystem>

#include "fakes/review_road.hpp"
#include "fakes/tarv_process.hpp"
#include "util/json_file.hpp"

namespace tarv::test {
namespace {

using namespace std::chrono_literals;

TEST(ReviewInterrupt, ResumeAfterAStopContinuesTheSavedSession) {
  ReviewRoad road;
  road.codex->set(Json{{"account", {{"type", "chatgpt"}}}, {"exec", {{"hang", true}}}});
  road.start();
  ASSERT_EQ(road.deliver_opened("d-1").status, 202);
  // Codex is inside exec once the service knows the session it reported.
  const Json job = road.wait_for_job([](const Json& job) { return job["session"].is_string(); }, 60s);
  ASSERT_FALSE(job.is_null()) << road.service_err() << road.worker_err() << road.worker_logs();
  const std::string session = job["session"];

  road.stop_worker();
  EXPECT_EQ(read_json_file(road.worker_home() / "worker-status.json").value_or(Json())["state"], "stopped");
  EXPECT_EQ(road.jobs().at(0)["state"], "paused");

  road.codex->set(Json{{"account", {{"type", "chatgpt"}}},
                       {"exec", {{"final", ReviewRoad::report_with_one_finding().dump()}}}});
  road.restart_worker();
  const TarvRun resumed = run_tarv({"resume", ReviewRoad::kRepo, std::to_string(ReviewRoad::kNumber)},
                                   road.service_env());
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  ASSERT_FALSE(road.wait_for_job([](const Json& job) { return job["state"] == "completed"; }, 60s).is_null())
      << road.service_err() << road.worker_err() << road.worker_logs();
  const auto prompts = road.codex->prompts();
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(prompts[0]["resume"], nullptr);
  EXPECT_EQ(prompts[1]["resume"], session);
  road.stop();
  EXPECT_EQ(road.reviews().size(), 1u);
}

// `tarv run` (one runtime, service and worker) stopped while Codex works:
// the review pauses, resumable only when Codex had reported its session.
TEST(ReviewInterrupt, AStoppedRunPausesItsReviewByWhetherCodexHadASession) {
  const struct {
    const char* fault;
    const char* reason;
  } cases[] = {
      {"hang_before_thread", "Restart required: no usable saved provider session."},
      {"hang", "Review interrupted. Resume saved work or explicitly restart."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    ReviewRoad road("both");
    road.codex->set(Json{{"account", {{"type", "chatgpt"}}}, {"exec", {{c.fault, true}}}});
    road.start();
    ASSERT_EQ(road.deliver_opened("d-1").status, 202);
    ASSERT_TRUE(eventually([&] { return road.codex->prompts().size() == 1; }, 60s))
        << road.service_err() << road.worker_logs();
    const bool session = std::string(c.fault) == "hang";
    if (session) {
      ASSERT_FALSE(road.wait_for_job([](const Json& job) { return job["session"].is_string(); }, 60s).is_null())
          << road.service_err() << road.worker_logs();
    }
    road.stop();
    const Json job = road.jobs().at(0);
    EXPECT_EQ(job["state"], "paused");
    EXPECT_EQ(job["reason"], c.reason);
    EXPECT_EQ(job["session"].is_string(), session);
  }
}

}  // namespace
}  // namespace tarv::test
