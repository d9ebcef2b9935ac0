// A pull request reviewed end to end: a signed delivery reaches the service of
// one `tarv run`, the worker of another leases the job, fetches the pull
// request over git from the fake GitHub, runs the Codex stand-in (which calls
// the real inspection server) and reports; the service posts one review.
#include <gtest/gtest.h>

#include <filesystem>

#include "fakes/review_road.hpp"
#include "report/review_marker.hpp"
#include "util/json_file.hpp"

namespace tarv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ReviewRoadTest, ADeliveryIsLeasedReviewedAndPublishedOnce) {
  ReviewRoad road;
  road.start();
  ASSERT_EQ(road.deliver_opened("d-1").status, 202);

  Json job;
  ASSERT_TRUE(eventually(
      [&] {
        const auto jobs = road.jobs();
        if (jobs.size() != 1 || jobs[0]["state"] != "completed") return false;
        job = jobs[0];
        return true;
      },
      60s))
      << road.service_err() << road.worker_err() << road.worker_logs();
  // The worker asks every second while idle.
  EXPECT_LT(job["startedAt"].get<std::int64_t>() - job["createdAt"].get<std::int64_t>(), 2000) << job;

  const std::vector<Json> posted = road.reviews();
  ASSERT_EQ(posted.size(), 1u);
  const auto marker = parse_review_marker(posted[0]["body"].get<std::string>());
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ((*marker)["job"], job["id"]);
  EXPECT_EQ(posted[0]["commit_id"], road.head());
  ASSERT_EQ(posted[0]["comments"].size(), 1u);
  EXPECT_EQ(posted[0]["comments"][0]["path"], ReviewRoad::kPath);
  EXPECT_EQ(posted[0]["comments"][0]["line"], ReviewRoad::kAddedLine);
  EXPECT_EQ(job["reviewUrl"], posted[0]["html_url"]);

  // The worker fetched the pull request and ran one review turn through the
  // inspection server.
  const std::string id = job["id"];
  EXPECT_TRUE(fs::exists(road.worker_home() / "sources" / id));
  EXPECT_EQ(read_json_file(road.worker_home() / "reports" / (id + ".json")).value_or(Json())["head"], road.head());
  std::size_t exec_runs = 0;
  for (const Json& call : road.codex->calls()) {
    for (const Json& arg : call["args"]) exec_runs += arg == "exec" ? 1 : 0;
  }
  EXPECT_EQ(exec_runs, 1u);
  bool diff_seen = false;
  for (const Json& tool : road.codex->tool_results()) {
    diff_seen = diff_seen || (tool["tool"] == "diff" && tool["answer"].dump().find("+int* p = 0;") != std::string::npos);
  }
  EXPECT_TRUE(diff_seen);

  // Idle again, and nothing posted twice meanwhile.
  EXPECT_TRUE(eventually([&] {
    return read_json_file(road.worker_home() / "worker-status.json").value_or(Json())["active"] == Json::array();
  }));
  road.stop();
  EXPECT_EQ(road.reviews().size(), 1u);
  EXPECT_EQ(road.worker_err(), "");
  EXPECT_EQ(road.service_err(), "");
}

}  // namespace
}  // namespace tarv::test
