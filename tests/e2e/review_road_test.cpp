// A pull request reviewed end to end: a signed delivery reaches the service of
// one `tarv run`, the worker of another leases the job, fetches the pull
// request over git from the fake GitHub, runs the Codex stand-in (which calls
// the real inspection server) and reports; the service posts one review.
// Redelivery, a push during a review and delegated tasks run in one runtime
// that is service and worker at once.
#include <gtest/gtest.h>

#include <filesystem>

#include "fakes/review_road.hpp"
#include "fakes/tarv_process.hpp"
#include "report/review_marker.hpp"
#include "store/event_queue.hpp"
#include "store/store.hpp"
#include "util/json_file.hpp"

namespace tarv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Json job_in_state(const std::vector<Json>& jobs, const std::string& state) {
  for (const Json& job : jobs) {
    if (job["state"] == state) return job;
  }
  return Json();
}

std::size_t exec_runs(const FakeCodex& codex) {
  std::size_t runs = 0;
  for (const Json& call : codex.calls()) {
    for (const Json& arg : call["args"]) runs += arg == "exec" ? 1 : 0;
  }
  return runs;
}

// The latest run of Codex exec (null before any).
Json last_exec_call(const FakeCodex& codex) {
  Json exec;
  for (const Json& call : codex.calls()) {
    if (call["args"].dump().find("\"exec\"") != std::string::npos) exec = call;
  }
  return exec;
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
  EXPECT_EQ(exec_runs(*road.codex), 1u);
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

// GitHub redelivers a delivery it believes lost: the same id again, while the
// review runs and after it was published.
TEST(ReviewRoadTest, ARedeliveredDeliveryPostsNothingMore) {
  ReviewRoad road("both");
  road.start();
  ASSERT_EQ(road.deliver_opened("d-1").status, 202);
  const RawResponse during = road.deliver_opened("d-1");
  const Json job = road.wait_for_job([](const Json& job) { return job["state"] == "completed"; }, 60s);
  ASSERT_FALSE(job.is_null()) << road.service_err() << road.worker_logs();
  const RawResponse after = road.deliver_opened("d-1");

  for (const RawResponse* answer : {&during, &after}) {
    EXPECT_EQ(answer->status, 202);
    EXPECT_EQ(Json::parse(answer->body), (Json{{"accepted", false}}));
  }
  // Nothing was queued that could post later.
  auto store = open_store(road.service_home() / "service.sqlite");
  EXPECT_TRUE(store->with_lock([](Connection& connection) { return pending_events(connection); }).empty());
  store.reset();
  road.stop();
  EXPECT_EQ(road.jobs().size(), 1u);
  EXPECT_EQ(road.reviews().size(), 1u);
  EXPECT_EQ(exec_runs(*road.codex), 1u);
}

// A push while the first head is under review: that review is abandoned and
// only the new head is reviewed and published.
TEST(ReviewRoadTest, APushSupersedesTheRunningReviewAndTheNewHeadIsPublished) {
  const std::string session = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
  ReviewRoad road("both");
  road.codex->set(Json{{"account", {{"type", "chatgpt"}}}, {"exec", {{"hang", true}, {"thread_id", session}}}});
  road.start();
  ASSERT_EQ(road.deliver_opened("d-1").status, 202);
  ASSERT_FALSE(road.wait_for_job([&](const Json& job) { return job["session"] == session; }, 60s).is_null())
      << road.service_err() << road.worker_logs();
  const std::string first_head = road.head();
  const Json first_exec = last_exec_call(*road.codex);
  ASSERT_TRUE(first_exec.is_object());

  road.codex->set(Json{{"account", {{"type", "chatgpt"}}},
                       {"exec", {{"final", ReviewRoad::report_with_one_finding().dump()}}}});
  const std::string head = road.push_head("int* p = nullptr;");
  ASSERT_EQ(road.deliver_pull_request("synchronize", "d-2").status, 202);
  const std::vector<Json> jobs = road.wait_for_jobs(
      [](const std::vector<Json>& all) {
        return all.size() == 2 && !job_in_state(all, "superseded").is_null() &&
               !job_in_state(all, "completed").is_null();
      },
      60s);
  ASSERT_FALSE(jobs.empty()) << road.service_err() << road.worker_logs() << Json(road.jobs()).dump();
  const Json old_job = job_in_state(jobs, "superseded");
  const Json new_job = job_in_state(jobs, "completed");
  EXPECT_EQ(old_job["head"], first_head);
  EXPECT_EQ(new_job["head"], head);

  const std::vector<Json> posted = road.reviews();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["commit_id"], head);
  EXPECT_EQ((*parse_review_marker(posted[0]["body"].get<std::string>()))["job"], new_job["id"]);
  ASSERT_EQ(posted[0]["comments"].size(), 1u);
  EXPECT_EQ(posted[0]["comments"][0]["line"], ReviewRoad::kAddedLine);
  EXPECT_EQ(exec_runs(*road.codex), 2u);
  // The abandoned review's Codex is gone; its end is a failure like any other.
  EXPECT_TRUE(eventually([&] { return !group_runs(first_exec["pgid"].get<pid_t>()); }, 5s));
  road.stop();
  EXPECT_EQ(road.reviews().size(), 1u);
  EXPECT_EQ(road.worker_err(), "Review acme/widget#12 interrupted; see local logs.\n");
}

// A review whose Codex delegates a task to a nested run: the task completes
// and its report, relied on by the parent, is what GitHub receives.
TEST(ReviewRoadTest, ADelegatedTaskCompletesAndTheParentsReviewIsPublished) {
  ReviewRoad road("both");
  road.worker_config()["worker"]["subagents"] = Json{{"mode", "inherit"}, {"max", 1}};
  road.codex->set(Json{{"account", {{"type", "chatgpt"}}},
                       {"exec", {{"delegate", {{"task", "Check where p is set"}}}}},
                       {"nested_exec", {{"final", ReviewRoad::report_with_one_finding().dump()}}}});
  road.start();
  ASSERT_EQ(road.deliver_opened("d-1").status, 202);
  const Json job = road.wait_for_job([](const Json& job) { return job["state"] == "completed"; }, 60s);
  ASSERT_FALSE(job.is_null()) << road.service_err() << road.worker_logs();

  const fs::path tasks = road.worker_home() / "reviews" / job["id"].get<std::string>() / "tasks";
  std::vector<Json> records;
  for (const auto& entry : fs::directory_iterator(tasks)) {
    if (entry.path().extension() == ".json") records.push_back(read_json_file(entry.path()).value_or(Json()));
  }
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["state"], "completed");
  EXPECT_EQ(records[0]["task"], "Check where p is set");
  EXPECT_EQ(records[0]["report"]["summary"], "One problem.");
  EXPECT_EQ(records[0]["report"]["findings"].size(), 1u);
  // The parent and the task's nested run.
  EXPECT_EQ(exec_runs(*road.codex), 2u);

  const std::vector<Json> posted = road.reviews();
  ASSERT_EQ(posted.size(), 1u);
  ASSERT_EQ(posted[0]["comments"].size(), 1u);
  EXPECT_EQ(posted[0]["comments"][0]["path"], ReviewRoad::kPath);
  EXPECT_EQ(posted[0]["comments"][0]["line"], ReviewRoad::kAddedLine);
  road.stop();
  EXPECT_EQ(road.service_err(), "");
}

// A line of Codex's output over the process line limit comes back on every
// run: the review pauses for its output after the first one.
TEST(ReviewRoadTest, ACodexLineOverTheLimitPausesTheReviewAfterOneRun) {
  ReviewRoad road;
  road.codex->set(Json{{"account", {{"type", "chatgpt"}}}, {"exec", {{"big_event", 17 * 1024 * 1024}}}});
  road.start();
  ASSERT_EQ(road.deliver_opened("d-1").status, 202);
  const Json job = road.wait_for_job(
      [](const Json& job) { return job["state"] == "paused" || job["state"] == "retrying"; }, 60s);
  ASSERT_FALSE(job.is_null()) << road.service_err() << road.worker_err() << road.worker_logs();
  EXPECT_EQ(job["state"], "paused");
  EXPECT_EQ(job["reason"], "Codex did not return a valid completed report. Resume the saved session to correct it.");
  EXPECT_FALSE(job["session"].is_null()) << "the run had reported its session";
  EXPECT_EQ(exec_runs(*road.codex), 1u);
  EXPECT_NE(road.worker_logs().find("Process output line limit exceeded"), std::string::npos) << road.worker_logs();
}

// Codex on none of the worker's PATH entries (a crontab's PATH): the job log
// and the worker's terminal name it, and the review waits for the operator.
TEST(ReviewRoadTest, AWorkerWithoutCodexOnItsPathNamesItAndDoesNotRetry) {
  ReviewRoad road;
  road.worker_env()["PATH"] = "/usr/bin:/bin";
  road.start();
  ASSERT_EQ(road.deliver_opened("d-1").status, 202);
  const Json job = road.wait_for_job(
      [](const Json& job) { return job["state"] == "paused" || job["state"] == "retrying"; }, 60s);
  ASSERT_FALSE(job.is_null()) << road.service_err() << road.worker_err() << road.worker_logs();
  road.stop();
  EXPECT_EQ(job["state"], "paused");
  EXPECT_EQ(job["reason"],
            "Codex was not found on the worker. Put it on the worker's PATH or set worker.codex to its absolute path, "
            "then restart this review.");
  const std::string missing =
      "Codex executable codex was not found on the worker's PATH (/usr/bin:/bin). Give the worker a PATH that holds "
      "it, or set worker.codex to its absolute path.";
  EXPECT_NE(road.worker_logs().find(missing), std::string::npos) << road.worker_logs();
  EXPECT_EQ(road.worker_err(), missing + "\nReview acme/widget#12 interrupted; see local logs.\n");
  EXPECT_TRUE(road.codex->calls().empty());
}

// The worker's reviews kept through a link inside its home, to a directory
// or to nothing (its target removed): Codex would refuse to write its report
// there, so the review is refused before its first write, nothing is written
// through the link, the terminal names the link and the review waits with a
// reason that names what works: once the link is a directory, a restart.
TEST(ReviewRoadTest, AReviewDirectoryReachedThroughALinkInsideTheHomePausesUntilARestart) {
  const struct {
    const char* name;
    bool target_exists;
  } cases[] = {{"a link to a directory", true}, {"a link that leads nowhere", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReviewRoad road;
    const fs::path reviews = road.worker_home() / "reviews";
    const fs::path elsewhere = road.worker_home().parent_path() / "reviews-elsewhere";
    if (c.target_exists) fs::create_directories(elsewhere);
    fs::create_directories(road.worker_home());
    fs::create_directory_symlink(elsewhere, reviews);
    road.start();
    ASSERT_EQ(road.deliver_opened("d-1").status, 202);
    const Json job = road.wait_for_job(
        [](const Json& job) {
          return job["state"] == "paused" || job["state"] == "retrying" || job["state"] == "completed";
        },
        60s);
    ASSERT_FALSE(job.is_null()) << road.service_err() << road.worker_err() << road.worker_logs();
    EXPECT_EQ(job["state"], "paused");
    EXPECT_EQ(job["reason"],
              std::string("The worker reaches this review's directory through a symbolic link inside its Tarv home, "
                          "which Codex refuses. Replace the link with a directory on the worker, then restart this "
                          "review."));
    const std::string named = "The review directory " + (reviews / job["id"].get<std::string>()).native() +
                              " is reached through the symbolic link " + reviews.native() +
                              " inside the Tarv home, which Codex refuses. Replace the link with a directory, then "
                              "restart this review.";
    EXPECT_NE(road.worker_err().find(named + "\nReview acme/widget#12 interrupted; see local logs.\n"),
              std::string::npos)
        << road.worker_err();
    EXPECT_TRUE(road.codex->calls().empty());
    EXPECT_TRUE(fs::is_symlink(reviews));
    if (c.target_exists) {
      EXPECT_TRUE(fs::is_empty(elsewhere));
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere)));
    }

    fs::remove(reviews);
    fs::create_directory(reviews);
    const TarvRun restarted = run_tarv({"restart", ReviewRoad::kRepo, std::to_string(ReviewRoad::kNumber)},
                                       road.service_env());
    ASSERT_EQ(restarted.status, 0) << restarted.err;
    const std::vector<Json> jobs = road.wait_for_jobs(
        [](const std::vector<Json>& all) { return !job_in_state(all, "completed").is_null(); }, 60s);
    ASSERT_FALSE(jobs.empty()) << road.service_err() << road.worker_err() << road.worker_logs();
    road.stop();
    EXPECT_EQ(road.reviews().size(), 1u);
  }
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
  const Json exec = last_exec_call(*road.codex);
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
