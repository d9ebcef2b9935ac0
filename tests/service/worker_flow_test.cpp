// A scripted worker over HTTP against `tarv run` and the fake GitHub: lease,
// job actions and report, then the Publications loop posts exactly one review,
// also across a kill -9 between GitHub's acceptance and the records.
#include <gtest/gtest.h>

#include "report/review_marker.hpp"
#include "sample_values.hpp"
#include "service_fixture.hpp"
#include "store/job_upsert.hpp"

namespace tarv {
namespace {

using test::eventually;
using test::FakeGitHub;
using test::kBase;
using test::kHead1;
using test::kSession;
using test::kTargetSha;

// The crash test delays and counts requests by this exact path, so the delay and the counts refer
// to the same endpoint.
const std::string kReviews = "/repos/acme/widget/pulls/12/reviews";
// The findings check's patch: one file, line 2 added.
const std::string kPatch =
    "diff --git a/src/a.cc b/src/a.cc\n--- a/src/a.cc\n+++ b/src/a.cc\n@@ -1,1 +1,2 @@\n int a;\n+int* p = 0;\n";

// Test and service share one store: the test writes repository, worker and job records itself and
// then talks to the service only through the worker endpoints. Each helper asserts what it can
// without ending the test, so a test must still check a returned value before indexing into it.
class WorkerFlowTest : public test::ServiceTest {
 protected:
  void SetUp() override {
    github_.add_repo("acme/widget", 7);
    github_.add_pull("acme/widget", FakeGitHub::make_pull(12, kHead1));
    repo_ = {{"name", "acme/widget"}, {"installation", 7},         {"worker", "w1"},
             {"policy", "everyone"},  {"authors", Json::array()}, {"enrolledAt", 1}};
    enroll(repo_);
    // The store gets only the digest of the token, while work() sends the token itself as a bearer
    // header. Both must come from the same kWorkerToken or the worker calls would not match this
    // record.
    with_store([](Connection& connection) {
      put_record(connection, kWorkersKind, "w1",
                 Json{{"id", "w1"}, {kWorkerTokenDigestMember, worker_token_digest(test::kWorkerToken)}});
    });
  }

  // Puts the job straight into the store, so no webhook delivery is needed. The manual flag
  // decides what happens when the comparison was already reviewed: false is skipped, true is
  // reviewed again.
  Json queue_job(bool manual = false) {
    const Json pull = FakeGitHub::make_pull(12, kHead1);
    return with_store([&](Connection& connection) {
      return upsert_pr_job(connection, repo_, pull, Json{{"manual", manual}});
    });
  }

  Json job(const std::string& id) {
    // The result is dereferenced unchecked, so the id must be one that queue_job returned.
    return *with_store([&](Connection& connection) { return select_record(connection, kJobsKind, id); });
  }

  Json work(const std::string& action, const Json& body) {
    const auto response =
        request("POST", "/worker/" + action, {{"Authorization", "Bearer " + test::kWorkerToken}}, body.dump());
    // A non-fatal check: the helper returns a value, which gtest's ASSERT macros do not allow, so
    // a wrong status is recorded with its body and parsing goes on.
    EXPECT_EQ(response.status, 200) << action << ": " << response.body;
    return Json::parse(response.body);
  }

  // Takes the body by value because it adds the job's id and lease, which accompany every action
  // after "next".
  Json on_job(const Json& leased, const std::string& action, Json body = Json::object()) {
    body["id"] = leased["id"];
    body["lease"] = leased["lease"];
    return work(action, body);
  }

  // next, session, heartbeat and comparison for the next due job.
  Json lease_and_compare(const Json& comparison_answer) {
    const Json answer = work("next", {{"defaults", {{"concurrency", 2}}}, {"active", Json::array()}});
    EXPECT_TRUE(answer.is_object()) << answer;
    // Null tells the caller that no job was leased; the first use in each test asserts is_object()
    // before reading members.
    if (!answer.is_object()) return Json();
    const Json& leased = answer["job"];
    EXPECT_EQ(on_job(leased, "session", {{"session", kSession}}), Json({{"ok", true}}));
    EXPECT_EQ(on_job(leased, "heartbeat"), Json({{"cancel", false}}));
    // Head, target and base reappear in the key of the completed record, so they decide whether a
    // later job counts as the same comparison. The targetSha is stored with it but is not part of
    // the key.
    const Json comparison = {{"head", kHead1}, {"target", "main"}, {"base", kBase}, {"targetSha", kTargetSha}};
    EXPECT_EQ(on_job(leased, "comparison", {{"comparison", comparison}, {"guidanceFingerprint", "fp"}}),
              comparison_answer);
    return answer;
  }

  void send_report(const Json& leased) {
    const Json finding = {{"title", "Null pointer"}, {"body", "p is never set"}, {"path", "src/a.cc"},
                          {"line", 2},               {"severity", "high"}};
    const Json report = {{"summary", "One problem"}, {"findings", {finding}}};
    EXPECT_EQ(on_job(leased, "report", {{"report", report}, {"patch", kPatch}}), Json({{"ok", true}}));
  }

  // Reads what the fake GitHub stored, which is a different question from how many POST requests
  // it received.
  std::vector<Json> reviews() {
    return github_.with_state([](test::FakeGitHubState& s) { return s.repos.at("acme/widget").reviews[12]; });
  }

  Json repo_;
};

TEST_F(WorkerFlowTest, AReportIsPublishedOnceThenTheSameComparisonIsSkipped) {
  const std::string id = queue_job()["id"];
  start();
  const Json answer = lease_and_compare({{"ok", true}});
  ASSERT_TRUE(answer.is_object());
  EXPECT_EQ(answer["job"]["id"], id);
  EXPECT_EQ(answer["job"]["state"], "reviewing");
  EXPECT_TRUE(answer["job"]["lease"].is_string());
  for (const char* member : {"model", "effort", "subagents", "retry", "timeoutMs"}) {
    EXPECT_TRUE(answer["job"]["settings"].contains(member)) << member;
  }
  EXPECT_EQ(answer["pr"]["head"]["sha"], kHead1);
  EXPECT_FALSE(answer["token"].get<std::string>().empty());
  EXPECT_EQ(answer["repo"]["name"], "acme/widget");
  const Json stored_worker = *with_store([](Connection& c) { return select_record(c, kWorkersKind, "w1"); });
  EXPECT_EQ(stored_worker["defaults"]["concurrency"], 2);
  EXPECT_TRUE(stored_worker["lastSeen"].is_number_integer());

  // Taken before the report is sent, so the limit of 2500 ms covers the report request as well as
  // publishing. The wait itself allows 10 seconds, so a slow publication fails on the time check
  // and still shows its other results.
  const auto reported = std::chrono::steady_clock::now();
  send_report(answer["job"]);
  ASSERT_TRUE(eventually([&] { return job(id)["state"] == "completed"; }, std::chrono::seconds(10))) << run_->err();
  EXPECT_LT(std::chrono::steady_clock::now() - reported, std::chrono::milliseconds(2500));

  const std::vector<Json> posted = reviews();
  ASSERT_EQ(posted.size(), 1u);
  const auto marker = parse_review_marker(posted[0]["body"].get<std::string>());
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ((*marker)["job"], id);
  EXPECT_EQ(posted[0]["commit_id"], kHead1);
  ASSERT_EQ(posted[0]["comments"].size(), 1u);
  EXPECT_EQ(posted[0]["comments"][0]["path"], "src/a.cc");
  EXPECT_EQ(posted[0]["comments"][0]["line"], 2);

  // The link GitHub gave the review is the reference for the job, the completed record, the
  // findings and the status comment below.
  const Json url = posted[0]["html_url"];
  const Json completed_job = job(id);
  EXPECT_EQ(completed_job["reviewUrl"], url);
  EXPECT_EQ(completed_job["reason"], nullptr);
  // The key joins repository, pull request, head, target branch and base, in that order.
  const auto completed = with_store([](Connection& c) {
    return select_record(c, kCompletedKind, "acme/widget#12:" + kHead1 + ":main:" + kBase);
  });
  ASSERT_TRUE(completed.has_value());
  EXPECT_EQ(*completed, Json({{"job", id},
                              {"reviewUrl", url},
                              {"comparison", {{"head", kHead1}, {"target", "main"}, {"base", kBase},
                                              {"targetSha", kTargetSha}}}}));
  // Findings are keyed by pull request alone, without the comparison.
  const auto findings = with_store([](Connection& c) { return select_record(c, kFindingsKind, "acme/widget#12"); });
  ASSERT_TRUE(findings.has_value());
  ASSERT_EQ(findings->size(), 1u);
  EXPECT_EQ((*findings)[0]["title"], "Null pointer");
  EXPECT_EQ((*findings)[0]["url"], url);
  // The next Events pass shows the finished state with the link.
  EXPECT_TRUE(eventually([&] {
    // Demands exactly one comment, so a finished state posted beside an older status comment would
    // never satisfy the wait.
    auto comments = github_.with_state([](test::FakeGitHubState& s) { return s.repos.at("acme/widget").comments[12]; });
    return comments.size() == 1 && comments[0]["body"].get<std::string>().find(
                                       "Completed") != std::string::npos &&
           comments[0]["body"].get<std::string>().find("[Read review](" + url.get<std::string>() + ")") !=
               std::string::npos;
  }, std::chrono::seconds(10)));

  // An automatic job of the same comparison is completed with that review;
  // a manual one is reviewed again.
  const std::string automatic = queue_job()["id"];
  // The skip answer alone finishes this job: no report follows, yet it is completed with the
  // earlier link.
  lease_and_compare({{"skip", true}});
  EXPECT_EQ(job(automatic)["state"], "completed");
  EXPECT_EQ(job(automatic)["reviewUrl"], url);
  const std::string manual = queue_job(true)["id"];
  lease_and_compare({{"ok", true}});
  EXPECT_EQ(job(manual)["state"], "reviewing");
  EXPECT_EQ(job(manual)["guidanceFingerprint"], "fp");
  // Still one review, since neither of the two later jobs sent a report.
  EXPECT_EQ(reviews().size(), 1u);
  stop();
}

TEST_F(WorkerFlowTest, AKilledServiceNeverPostsTheReviewTwice) {
  const std::string id = queue_job()["id"];
  start();
  const Json answer = lease_and_compare({{"ok", true}});
  ASSERT_TRUE(answer.is_object());
  // GitHub stores the review, then answers slowly: the service dies waiting.
  github_.delay("POST", kReviews, std::chrono::seconds(20));
  // The delay has to be in place before the report, because the service may publish as soon as it
  // has it.
  send_report(answer["job"]);
  // Waiting for the recorded request puts the kill after GitHub's acceptance; killing earlier
  // would test a plain retry instead.
  ASSERT_TRUE(eventually([&] { return github_.requests("POST", kReviews).size() == 1; }, std::chrono::seconds(10)));
  // SIGKILL cannot be caught, so the service gets no chance to write anything on its way out.
  run_->signal(SIGKILL);
  run_->wait_exit();
  // The process ended without stop(), so the fixture's flag is brought in line by hand before the
  // next start().
  running_ = false;
  // Read while no service runs, so "publishing" is what the store held at the moment of the kill.
  EXPECT_EQ(job(id)["state"], "publishing");

  start();
  ASSERT_TRUE(eventually([&] { return job(id)["state"] == "completed"; }, std::chrono::seconds(10))) << run_->err();
  // Counts requests across both runs: the restarted service must finish the job without a second
  // POST.
  EXPECT_EQ(github_.requests("POST", kReviews).size(), 1u);
  const std::vector<Json> posted = reviews();
  ASSERT_EQ(posted.size(), 1u);
  // The first POST's answer was held for 20 seconds and its reader was killed, so the link has to
  // be recovered from the review on GitHub.
  EXPECT_EQ(job(id)["reviewUrl"], posted[0]["html_url"]);
  const auto completed = with_store([](Connection& c) {
    return select_record(c, kCompletedKind, "acme/widget#12:" + kHead1 + ":main:" + kBase);
  });
  ASSERT_TRUE(completed.has_value());
  EXPECT_EQ((*completed)["reviewUrl"], posted[0]["html_url"]);
  stop();
}

}  // namespace
}  // namespace tarv
