// A pull request reviewed end to end: a signed delivery reaches the service of
// one `tarv run`, the worker of another leases the job, fetches the pull
// request over git from the fake GitHub, runs the Codex stand-in (which calls
// the real inspection server) and reports; the service posts one review.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fakes/review_road.hpp"
#include "report/review_marker.hpp"
#include "util/json_file.hpp"

namespace tarv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether a process of the group still runs (a zombie has ended; a container's
// first process may never reap it).
bool group_runs(pid_t group) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string state;
    long parent = 0, pgrp = 0;
    fields >> state >> parent >> pgrp;
    if (pgrp == group && state != "Z") return true;
  }
  return false;
}

TEST(ReviewRoadTest, ADeliveryIsLeasedReviewedAndPublishedOnce) {
  ReviewRoad road;
  road.start();
  ASSERT_EQ(road.deliver_opened("d-1").status, 202);

  const Json job = road.wait_for_job([](const Json& job) { return job["state"] == "completed"; }, 60s);
  ASSERT_FALSE(job.is_null()) << road.service_err() << road.worker_err() << road.worker_logs();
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

// SIGTERM while Codex works: the worker ends the review, the service records
// it as interrupted with its session, and no Codex process is left.
TEST(ReviewRoadTest, AStoppedWorkerReportsItsReviewInterrupted) {
  const std::string session = "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d";
  ReviewRoad road;
  road.codex->set(Json{{"account", {{"type", "chatgpt"}}}, {"exec", {{"hang", true}, {"thread_id", session}}}});
  road.start();
  ASSERT_EQ(road.deliver_opened("d-1").status, 202);
  ASSERT_FALSE(road.wait_for_job([&](const Json& job) { return job["session"] == session; }, 60s).is_null())
      << road.service_err() << road.worker_err() << road.worker_logs();
  Json exec;
  for (const Json& call : road.codex->calls()) {
    if (call["args"].dump().find("\"exec\"") != std::string::npos) exec = call;
  }
  ASSERT_TRUE(exec.is_object());
  EXPECT_TRUE(group_runs(exec["pgid"].get<pid_t>()));

  road.stop();
  const Json job = road.jobs().at(0);
  EXPECT_EQ(job["state"], "paused");
  EXPECT_EQ(job["reason"], "Review interrupted. Resume saved work or explicitly restart.");
  EXPECT_EQ(road.worker_err(), "Review acme/widget#12 interrupted; see local logs.\n");
  EXPECT_TRUE(road.reviews().empty());
  // The failure went to the job's log, and no token anywhere the worker writes.
  const std::string logs = road.worker_logs();
  EXPECT_NE(logs.find(" Interrupted\n"), std::string::npos) << logs;
  std::vector<std::string> secrets = {road.worker_config()["worker"]["token"].get<std::string>()};
  road.github.with_state([&](FakeGitHubState& state) {
    for (const auto& [token, grant] : state.tokens) secrets.push_back(token);
  });
  ASSERT_GE(secrets.size(), 2u);
  const std::string written = logs + road.worker_err() + read_file(road.worker_home() / "worker-status.json");
  for (const std::string& secret : secrets) EXPECT_EQ(written.find(secret), std::string::npos) << secret;
  EXPECT_TRUE(eventually([&] { return !group_runs(exec["pgid"].get<pid_t>()); }, 5s));
}

}  // namespace
}  // namespace tarv::test
