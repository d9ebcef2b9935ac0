// The service's background loops through `tarv run`: webhook deliveries become
// jobs and status comments on the fake GitHub, and the Retention pass at start.
#include <gtest/gtest.h>

#include "sample_values.hpp"
#include "service_fixture.hpp"
#include "util/time.hpp"

namespace tarv {
namespace {

using test::eventually;
using test::expect_answer;
using test::FakeGitHub;
using test::kHead1;
using test::kHead2;
using test::member_names;

// Drives the running service from outside: a test changes the fake GitHub, posts a webhook
// delivery, waits with settled() until the events are handled, then reads jobs from the store and
// the status comment from the fake.
class EventLoopTest : public test::ServiceTest {
 protected:
  // Runs before the service starts, so a test can still add pull requests or change the
  // configuration before it calls start(). The policy admits every author, but `requesters` names
  // just "lead", which is what the comment commands are tested against.
  void SetUp() override {
    github_.add_repo("acme/widget", 7);
    github_.add_pull("acme/widget", FakeGitHub::make_pull(12, kHead1));
    enroll({{"name", "acme/widget"},
            {"installation", 7},
            {"worker", "local"},
            {"policy", "everyone"},
            {"authors", Json::array()},
            {"requesters", {"lead"}},
            {"enrolledAt", 1}});
  }

  // Reads the store at the moment of the call while the service may still be working, so the
  // result is a snapshot and callers fetch it again after each wait.
  std::vector<Json> jobs() {
    return with_store([](Connection& connection) { return select_records(connection, kJobsKind); });
  }

  // Returns a copy, so the caller can go through the list while the service goes on editing
  // comments.
  std::vector<Json> comments(std::int64_t number) {
    return github_.with_state([&](test::FakeGitHubState& s) { return s.repos.at("acme/widget").comments[number]; });
  }

  // Must be called before the matching delivery is sent. The deliveries built below carry neither
  // head nor state, so the service has to learn both from the fake.
  void change_pull(std::int64_t number, const std::function<void(Json&)>& change) {
    github_.with_state([&](test::FakeGitHubState& s) {
      for (Json& pull : s.repos.at("acme/widget").pulls) {
        if (pull["number"] == number) change(pull);
      }
    });
  }

  // `accepted` is the expected answer, not part of the delivery: a repeated delivery id still gets
  // status 202, but with accepted false.
  void deliver_pull_request(const std::string& action, std::int64_t number, const std::string& delivery,
                            bool accepted = true) {
    const Json body = {{"action", action},
                       {"number", number},
                       {"pull_request", {{"updated_at", "2026-01-02T00:00:00Z"}}},
                       {"repository", {{"full_name", "acme/widget"}}},
                       {"installation", {{"id", 7}}}};
    expect_answer(deliver("pull_request", body.dump(), delivery), 202, {{"accepted", accepted}});
  }

  // The `pull_request` member inside `issue` is what marks a comment as made on a pull request; a
  // plain issue has none.
  void deliver_comment(const std::string& text, const std::string& login, const std::string& delivery) {
    const Json body = {{"action", "created"},
                       {"issue", {{"number", 12}, {"pull_request", Json::object()}}},
                       {"comment", {{"body", text}, {"user", {{"login", login}}}, {"created_at", "2026-01-02T00:00:00Z"}}},
                       {"repository", {{"full_name", "acme/widget"}}}};
    expect_answer(deliver("issue_comment", body.dump(), delivery), 202, {{"accepted", true}});
  }

  // Waits until every event is handled and the jobs satisfy `condition`.
  bool settled(const std::function<bool(const std::vector<Json>&)>& condition) {
    // Both halves matter. A condition such as "still queued" holds before the event is handled, so
    // it proves nothing until the event list is empty. The condition is also not evaluated before
    // that.
    return eventually([&] { return events().empty() && condition(jobs()); }, std::chrono::seconds(10));
  }

  // The single status comment of #12, once it shows `text`.
  std::string comment_showing(const std::string& text) {
    std::string body;
    // The result of the wait is ignored on purpose: after a timeout the last body seen is
    // returned, and the caller's comparison fails with that text. A second comment on #12 gives an
    // empty body, so posting a new comment instead of editing the old one fails too.
    eventually([&] {
      auto list = comments(12);
      body = list.size() == 1 ? list[0]["body"].get<std::string>() : "";
      return body.find(text) != std::string::npos;
    }, std::chrono::seconds(10));
    return body;
  }
};

TEST_F(EventLoopTest, PullRequestEventsQueueSupersedeAndCancel) {
  start();
  const auto started = std::chrono::steady_clock::now();
  deliver_pull_request("opened", 12, "d-open");
  ASSERT_TRUE(settled([](const auto& jobs) { return jobs.size() == 1; })) << run_->err();
  // About one second: the first pass of the Events loop.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  Json job = jobs()[0];
  // Compares names and order, so adding, dropping or moving a member of a new job record fails
  // here.
  EXPECT_EQ(member_names(job),
            (std::vector<std::string>{"id", "key", "repo", "number", "head", "target", "worker", "state", "manual",
                                      "restart", "priority", "resumeEpoch", "createdAt", "updatedAt", "retries",
                                      "nextAt", "session", "report", "trigger"}));
  EXPECT_EQ(job["key"], "acme/widget#12");
  EXPECT_EQ(job["state"], "queued");
  EXPECT_EQ(job["priority"], 1);
  EXPECT_EQ(job["trigger"], "Pull request opened");

  const std::string queued = comment_showing("Queued");
  // The full body is compared. The commit is shown by its first eight characters but linked in
  // full, and the time is the job's own `updatedAt`, not the time of posting.
  EXPECT_EQ(queued, "<!-- tarv-status:v1 -->\n| Status | Commit | Review trigger |\n| --- | --- | --- |\n"
                    "| \U0001F504 Queued | [11111111](https://github.com/acme/widget/commit/" + kHead1 +
                    ") | Pull request opened |\n\nUpdated " + format_rfc3339_ms(json_i64_field(job, "updatedAt")) +
                    ".");
  // The record follows the comment's write.
  std::optional<Json> status;
  ASSERT_TRUE(eventually([&] {
    status = with_store([](Connection& c) { return select_record(c, kStatusKind, "acme/widget#12"); });
    return status.has_value();
  }));
  EXPECT_EQ((*status)["id"], comments(12)[0]["id"]);
  EXPECT_EQ((*status)["body"], queued);
  EXPECT_EQ((*status)["state"], "queued");

  // The same delivery again is not stored, so nothing changes.
  deliver_pull_request("opened", 12, "d-open", false);
  EXPECT_TRUE(events().empty());

  // The new head is in place before the event arrives. The job with the old head is then
  // superseded and a second one queued, which is why two jobs are expected.
  change_pull(12, [](Json& pull) { pull["head"]["sha"] = kHead2; });
  deliver_pull_request("synchronize", 12, "d-sync");
  ASSERT_TRUE(settled([](const auto& jobs) { return jobs.size() == 2; })) << run_->err();
  auto after_sync = jobs();
  EXPECT_EQ(after_sync[0]["state"], "superseded");
  EXPECT_EQ(after_sync[1]["state"], "queued");
  EXPECT_EQ(after_sync[1]["head"], kHead2);
  EXPECT_EQ(after_sync[1]["trigger"], "Pull request updated");
  // Waits for the new commit rather than for "Queued", because the comment already showed "Queued"
  // for the first job.
  EXPECT_NE(comment_showing("[33333333]").find("| Pull request updated |"), std::string::npos);

  // Closing adds no job: the count stays at two and the queued one is cancelled. The superseded
  // job has already ended.
  change_pull(12, [](Json& pull) { pull["state"] = "closed"; });
  deliver_pull_request("closed", 12, "d-close");
  ASSERT_TRUE(settled([](const auto& jobs) { return jobs.size() == 2 && jobs[1]["state"] == "cancelled"; }))
      << run_->err();
  EXPECT_EQ(jobs()[1]["reason"], "PR is closed");
  // The reason text appears once the cancellation is shown, so it is a sure sign that the comment
  // was updated.
  const std::string cancelled = comment_showing("PR is closed");
  EXPECT_NE(cancelled.find("| \u274C Cancelled | [33333333]"), std::string::npos) << cancelled;
  // The reason follows the "Updated" line as a paragraph of its own and ends the comment.
  EXPECT_TRUE(cancelled.ends_with(".\n\nPR is closed")) << cancelled;
  stop();
  // Read after stop(), so output written during shutdown counts as well.
  EXPECT_EQ(run_->err(), "");
}

// #13 targets main and #14 targets release. No event is sent for either, so neither has a job
// until the push, and the push must pick out #13 alone.
TEST_F(EventLoopTest, CommentCommandsAndPushes) {
  github_.add_pull("acme/widget", FakeGitHub::make_pull(13, kHead2, "main", "newcomer"));
  github_.add_pull("acme/widget", FakeGitHub::make_pull(14, kHead2, "release", "octocat"));
  start();
  deliver_pull_request("opened", 12, "d-open");
  ASSERT_TRUE(settled([](const auto& jobs) { return jobs.size() == 1; })) << run_->err();

  // Only an allowed requester (logins fold ASCII case) may pause.
  deliver_comment("/tarv pause", "octocat", "c-1");
  // The job was queued before the comment too, so it is the empty event list that shows the
  // command was handled and turned down.
  ASSERT_TRUE(settled([](const auto& jobs) { return jobs[0]["state"] == "queued"; }));
  deliver_comment("/tarv pause", "LEAD", "c-2");
  ASSERT_TRUE(settled([](const auto& jobs) { return jobs[0]["state"] == "paused"; }));
  Json paused = jobs()[0];
  // Together with the reason, this marks a pause asked for by a person, which must not be lifted
  // by automatic recovery.
  EXPECT_EQ(paused["autoRecover"], false);
  EXPECT_EQ(paused["reason"], "Paused by the operator");
  EXPECT_EQ(paused["trigger"], "Pause command");
  const std::string shown = comment_showing("Paused");
  EXPECT_NE(shown.find("| \u23F8\uFE0F Paused | [11111111]"), std::string::npos) << shown;
  EXPECT_TRUE(shown.ends_with("\n\nPaused by the operator\n\n"
                              "Comment `/tarv resume` to continue saved work, or `/tarv restart` to start again."))
      << shown;

  // A push to main queues the open pull requests that target it; #12 keeps
  // its job for the same head and target, #14 targets another branch.
  expect_answer(deliver("push", R"({"ref":"refs/heads/main","repository":{"full_name":"acme/widget"}})", "p-1"),
                202, {{"accepted", true}});
  // Two jobs in total: the paused one for #12, untouched, and a new one for #13. A third would
  // mean that #14 was queued as well.
  ASSERT_TRUE(settled([](const auto& jobs) { return jobs.size() == 2; })) << run_->err();
  auto after_push = jobs();
  EXPECT_EQ(after_push[0]["state"], "paused");
  EXPECT_EQ(after_push[1]["key"], "acme/widget#13");
  EXPECT_EQ(after_push[1]["state"], "queued");
  // A job that comes from a push has no `trigger` member at all, unlike those from pull request
  // events.
  EXPECT_EQ(json_find(after_push[1], "trigger"), nullptr);
  stop();
  EXPECT_EQ(run_->err(), "");
}

// Deliveries as GitHub sends them (nulls, a bot author, the repository's own
// letter case, an installation object): only the ones that should act do.
TEST_F(EventLoopTest, GitHubShapedDeliveries) {
  start();
  // The fragments end with a comma so that they can be joined in any order, with `sender` closing
  // the object. The name is "Acme/Widget" while the enrolled record says "acme/widget", so the
  // lookup has to ignore letter case.
  const std::string repository =
      R"("repository":{"id":1296269,"name":"Widget","full_name":"Acme/Widget","private":true,)"
      R"("owner":{"login":"Acme","type":"Organization"},"default_branch":"main"},)"
      R"("installation":{"id":7,"node_id":"MDIzOkludGVncmF0aW9uSW5zdGFsbGF0aW9uNw=="},)";
  const std::string bot = R"({"login":"dependabot[bot]","id":49699333,"type":"Bot","site_admin":false})";
  const std::string pull =
      R"("pull_request":{"url":"https://api.github.com/repos/Acme/Widget/pulls/12","id":1,"number":12,)"
      R"("state":"open","locked":false,"title":"Bump","user":)" + bot +
      R"(,"body":null,"created_at":"2026-01-02T00:00:00Z","updated_at":"2026-01-02T00:00:00Z",)"
      R"("closed_at":null,"merged_at":null,"merge_commit_sha":null,"assignee":null,"milestone":null,)"
      R"("requested_reviewers":[],"requested_teams":[],"labels":[],"draft":false,"auto_merge":null,)"
      R"("head":{"ref":"topic","sha":")" + kHead1 + R"("},"base":{"ref":"main","sha":")" + kHead2 + R"("}},)";
  // Expects acceptance for every delivery here, including those that must change nothing: being
  // accepted says that the delivery was taken in, not that it will act.
  auto send = [&](const std::string& event, const std::string& body, const std::string& delivery) {
    expect_answer(deliver(event, body, delivery), 202, {{"accepted", true}});
  };
  send("pull_request", R"({"action":"opened","number":12,)" + pull + repository + R"("sender":)" + bot + "}",
       "pr-opened");
  ASSERT_TRUE(settled([](const auto& jobs) { return jobs.size() == 1; })) << run_->err();

  const std::string issue_on_pull =
      R"("issue":{"number":12,"title":"Bump","user":)" + bot +
      R"(,"state":"open","pull_request":{"url":"https://api.github.com/repos/Acme/Widget/pulls/12",)"
      R"("merged_at":null}},)";
  auto comment = [&](const std::string& action, const std::string& issue, const std::string& text,
                     const std::string& user) {
    // The text goes through Json so that quotes and line breaks are escaped; pasted in raw, the
    // "\r\n" of the last command would make the body invalid JSON.
    return R"({"action":")" + action + R"(",)" + issue + R"("comment":{"id":5,"body":)" + Json(text).dump() +
           R"(,"user":)" + user + R"(,"created_at":"2026-01-02T00:00:01Z","updated_at":"2026-01-02T00:00:01Z"},)" +
           repository + R"("sender":)" + user + "}";
  };
  // Spelled "Lead" against the enrolled "lead", so this login may give commands. The deliveries
  // below are therefore ignored for their kind, not for their sender.
  const std::string lead = R"({"login":"Lead","id":2,"type":"User"})";
  // None of these may pause #12: a plain issue, an edit, a deletion, the
  // bot's own status comment, and pushes of a tag and of a deleted branch.
  send("issue_comment", comment("created", R"("issue":{"number":12,"pull_request":null},)", "/tarv pause", lead),
       "on-issue");
  send("issue_comment", comment("edited", issue_on_pull, "/tarv pause", lead), "edited");
  send("issue_comment", comment("deleted", issue_on_pull, "/tarv pause", lead), "deleted");
  send("issue_comment",
       comment("created", issue_on_pull, "<!-- tarv-status:v1 -->\n| Status |",
               R"({"login":"tarv-test[bot]","type":"Bot"})"),
       "status");
  // An action that is no reason to queue work. It names the same pull request with the same head,
  // and must leave the single job as it is.
  send("pull_request",
       R"({"action":"review_requested","number":12,"requested_reviewer":null,)" + pull + repository +
           R"("sender":)" + lead + "}",
       "review-requested");
  send("push",
       R"({"ref":"refs/tags/v1","before":"0000000000000000000000000000000000000000","after":")" + kHead1 +
           R"(","created":true,"deleted":false,"forced":false,"base_ref":"refs/heads/main","commits":[],)"
           R"("head_commit":null,)" + repository + R"("sender":)" + lead + "}",
       "tag");
  send("push",
       R"({"ref":"refs/heads/topic","before":")" + kHead1 +
           R"(","after":"0000000000000000000000000000000000000000","created":false,"deleted":true,)"
           R"("forced":false,"base_ref":null,"compare":"","commits":[],"head_commit":null,)" + repository +
           R"("sender":)" + lead + "}",
       "deleted-branch");
  // One check covers all seven deliveries: the job was queued already, so the wait ends when the
  // last event is handled, and any pause or extra job among them would show.
  ASSERT_TRUE(settled([](const auto& jobs) { return jobs.size() == 1 && jobs[0]["state"] == "queued"; }))
      << run_->err();

  // A command on the pull request, with the line break a browser adds.
  send("issue_comment", comment("created", issue_on_pull, "/tarv pause\r\n", lead), "pause");
  ASSERT_TRUE(settled([](const auto& jobs) { return jobs.size() == 1 && jobs[0]["state"] == "paused"; }))
      << run_->err();
  stop();
  EXPECT_EQ(run_->err(), "");
}

TEST_F(EventLoopTest, RetentionRunsAtStartOnlyWithAnApp) {
  // Eight days are 691,200,000 ms. The job is completed and old enough for the pass to strip it.
  const std::int64_t eight_days_ago = now_ms() - 8 * 86'400'000LL;
  with_store([&](Connection& connection) {
    put_record(connection, kJobsKind, "old",
               {{"id", "old"}, {"key", "acme/widget#1"}, {"repo", "acme/widget"}, {"number", 1}, {"state", "completed"},
                {"updatedAt", eight_days_ago}, {"report", {{"a", 1}}}, {"patch", "diff"}, {"reviewUrl", "u"}});
  });
  // Reports whether the member is still there. The job itself is expected to remain, as its record
  // is dereferenced without a check.
  auto report_of_old_job = [&] {
    auto job = with_store([](Connection& c) { return select_record(c, kJobsKind, "old"); });
    return json_find(*job, "report") != nullptr;
  };

  // Without an app the service starts and stops while the old report survives and GitHub gets no
  // request.
  config_["app"] = nullptr;
  start();
  stop();
  EXPECT_TRUE(report_of_old_job());
  EXPECT_TRUE(github_.requests().empty());

  config_["app"] = github_.app_block();
  config_["app"]["slug"] = "tarv-test";
  start();
  // The stripped report shows that the pass reached the old job. The next line waits for the
  // request for the delivery list as well, so that stopping does not cut it off before it is
  // counted.
  ASSERT_TRUE(eventually([&] { return !report_of_old_job(); }));
  ASSERT_TRUE(eventually([&] { return !github_.requests("GET", "/app/hook/deliveries").empty(); }));
  stop();
  // Exactly one request in the whole run, counted after the service has stopped so that no late
  // one is missed.
  EXPECT_EQ(github_.requests("GET", "/app/hook/deliveries").size(), 1u);
  auto job = with_store([](Connection& c) { return select_record(c, kJobsKind, "old"); });
  // `report` and `patch` are gone, while the review link and the old `updatedAt` stay, so the pass
  // does not make the job look recent. Comparing the dumped text checks the member order too.
  EXPECT_EQ(job->dump(), Json({{"id", "old"}, {"key", "acme/widget#1"}, {"repo", "acme/widget"}, {"number", 1},
                               {"state", "completed"}, {"updatedAt", eight_days_ago}, {"reviewUrl", "u"}}).dump());
}

}  // namespace
}  // namespace tarv
