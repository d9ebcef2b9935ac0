// A job log that is not a regular file never holds the worker.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fakes/review_road.hpp"

namespace tarv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A FIFO at a review's job log: the review that fails cannot write its log,
// the worker's terminal names the path, the review is paused, and the worker
// goes on to the next job.
TEST(JobLog, AFifoAtAJobLogPausesThatReviewAndTheWorkerGoesOn) {
  ReviewRoad road;
  // Not a report: the review fails with a kind that pauses it at once.
  road.codex->set(Json{{"account", {{"type", "chatgpt"}}}, {"exec", {{"final", "not a report"}}}});
  road.start();
  road.stop_worker();
  ASSERT_EQ(road.deliver_opened("d-1").status, 202);
  const Json queued = road.wait_for_job([](const Json& job) { return job["state"] == "queued"; }, 60s);
  ASSERT_FALSE(queued.is_null()) << road.service_err();
  const fs::path log = road.worker_home() / "logs" / (queued["id"].get<std::string>() + ".log");
  fs::create_directories(log.parent_path());
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);

  road.restart_worker();
  ASSERT_FALSE(road.wait_for_job([](const Json& job) { return job["state"] == "paused"; }, 60s).is_null())
      << road.service_err() << road.worker_err() << Json(road.jobs()).dump();
  EXPECT_NE(road.worker_err().find(log.native() + " is not a regular file\n"), std::string::npos)
      << road.worker_err();

  road.codex->set(Json{{"account", {{"type", "chatgpt"}}},
                       {"exec", {{"final", ReviewRoad::report_with_one_finding().dump()}}}});
  const std::string head = road.push_head("int* p = nullptr;");
  ASSERT_EQ(road.deliver_pull_request("synchronize", "d-2").status, 202);
  const std::vector<Json> jobs = road.wait_for_jobs(
      [&](const std::vector<Json>& all) {
        for (const Json& job : all) {
          if (job["head"] == head && job["state"] == "completed") return true;
        }
        return false;
      },
      60s);
  ASSERT_FALSE(jobs.empty()) << road.service_err() << road.worker_err() << Json(road.jobs()).dump();
  road.stop();
  EXPECT_EQ(road.reviews().size(), 1u);
}

}  // namespace
}  // namespace tarv::test
