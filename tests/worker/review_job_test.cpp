/*
 * Drives single review jobs to their end against a worker harness and checks what the service was
 * sent, which files stay in the home and how often the provider ran. A test first shapes the
 * answer that hands out the job, the saved files or the service's replies, then runs the job and
 * reads the recorded actions and bodies. A run that succeeds posts a comparison and then a report,
 * while one that fails posts its failure kind. Guidance and reports saved under the home let a
 * later attempt skip work, provided they still fit the job. The last two tests call the failure
 * classification and the job settings directly, without running a job.
 */
#include <gtest/gtest.h>

#include "async_support.hpp"
#include "inspection/comparison.hpp"
#include "provider/provider_error.hpp"
#include "report/output_error.hpp"
#include "test_support.hpp"
#include "util/bounded_read.hpp"
#include "util/json_file.hpp"
#include "util/unicode.hpp"
#include "worker/review_job.hpp"
#include "worker/worker_fixtures.hpp"

namespace tarv {
namespace {

namespace fs = std::filesystem;
using test::next_answer;

struct TestJob : test::WorkerHarness {
  // Tests change this before run(), which hands it to the job as it then stands.
  Json answer = next_answer("job-1");

  // Returns once the coroutine has ended, so the assertions that follow see the final state. The
  // job gets a child of the shutdown token and not the token itself.
  void run() { test::run_async(run_review_job(context, answer, context->shutdown.child_token())); }
  fs::path saved_report() const { return home.path() / "reports" / "job-1.json"; }
};

TEST(ReviewJob, FirstAttemptFetchesReadsGuidanceReviewsAndReports) {
  TestJob job;
  job.run();
  // The order matters: the service hears which revisions and guidance are compared before it gets
  // a report.
  EXPECT_EQ(job.service.actions(), (std::vector<std::string>{"comparison", "report"}));
  Json comparison = job.service.bodies("comparison").at(0);
  // The fingerprint and the target commit sent here identify the guidance this attempt works with;
  // a resumed job is checked against that fingerprint.
  EXPECT_EQ(comparison["guidanceFingerprint"], job.runtime->guidance["fingerprint"]);
  EXPECT_EQ(comparison["guidanceTargetSha"], std::string(40, 'b'));
  Json report = job.service.bodies("report").at(0);
  EXPECT_EQ(report["id"], "job-1");
  EXPECT_EQ(report["report"]["findings"][0]["id"].get<std::string>().size(), 20u) << "validated and normalised";
  EXPECT_EQ(report["patch"], "+++ b/a.txt\n@@ -0,0 +2,1 @@\n+x\n");
  // The guidance is also kept in the review's directory, where a resumed attempt looks for it.
  Json guidance = read_json_file(job.home.path() / "reviews" / "job-1" / "guidance.json").value();
  EXPECT_EQ(guidance["targetSha"], std::string(40, 'b'));
  EXPECT_EQ(read_json_file(job.saved_report()).value()["head"], std::string(40, 'a'));
}

TEST(ReviewJob, ResumeWithMatchingSavedGuidanceAndReportRunsNoGitReadAndNoProvider) {
  TestJob job;
  // Text and target commit differ from what the harness would read afresh ('e' here, 'b' in the
  // first test), so the comparison body shows which guidance was used.
  Json saved_guidance = test::guidance_of(Json::array({Json{{"path", "AGENTS.md"}, {"text", "Old rules."}}}));
  saved_guidance["targetSha"] = std::string(40, 'e');
  write_json_file(job.home.path() / "reviews" / "job-1" / "guidance.json", saved_guidance);
  // Head, base and target are stored beside the report so that a later attempt can tell whether it
  // still describes the same change.
  write_json_file(job.saved_report(), Json{{"head", std::string(40, 'a')},
                                           {"base", std::string(40, 'c')},
                                           {"target", "main"},
                                           {"report", test::one_finding_report()}});
  // The job now names the guidance of its earlier attempt, and the saved file has the same
  // fingerprint, so it can be used without reading git again.
  job.answer["job"]["guidanceFingerprint"] = saved_guidance["fingerprint"];
  job.run();
  EXPECT_EQ(job.runtime->guidance_reads, 0);
  EXPECT_EQ(job.runtime->provider_turns, 0);
  EXPECT_EQ(job.service.bodies("comparison").at(0)["guidanceTargetSha"], std::string(40, 'e'));
  // Skipping the provider does not skip delivery: the saved report is still posted.
  EXPECT_EQ(job.service.bodies("report").size(), 1u);
}

TEST(ReviewJob, ResumeFailuresAskForARestart) {
  struct Case {
    const char* name;
    std::function<void(TestJob&)> arrange;
    std::string kind;
  };
  const Case cases[] = {
      {"no revision of the earlier attempt", [](TestJob&) {}, "restart"},
      {"edited saved guidance",
       [](TestJob& job) {
         // The edit changes a text but leaves the stored fingerprint as it was, so the file still
         // claims the expected value while its content no longer gives it. Comparing the stored
         // field alone would miss this.
         Json edited = job.runtime->guidance;
         edited["files"][0]["text"] = "Changed.";
         write_json_file(job.home.path() / "reviews" / "job-1" / "guidance.json", edited);
       },
       "restart"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestJob job;
    // A fingerprint in the job marks it as a resume. Without a usable saved copy the job must end
    // in "restart" and not go on with other guidance.
    job.answer["job"]["guidanceFingerprint"] = job.runtime->guidance["fingerprint"];
    c.arrange(job);
    testing::internal::CaptureStderr();
    job.run();
    // The terminal gets a general line that points to the logs; the kind goes to the service.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Review o/r#7 interrupted; see local logs.\n");
    EXPECT_EQ(job.service.bodies("failed").at(0)["kind"], c.kind);
    EXPECT_TRUE(job.service.bodies("report").empty());
  }
}

TEST(ReviewJob, ComparisonVerdictAndCarriedReportDecideWhetherCodexRuns) {
  {
    TestJob job;
    // A skip verdict ends the job quietly: the provider is not run, and neither a report nor a
    // failure is posted.
    job.service.on("comparison", [](const Json&) { return Json{{"skip", true}}; });
    job.run();
    EXPECT_EQ(job.runtime->provider_turns, 0);
    EXPECT_EQ(job.service.actions(), (std::vector<std::string>{"comparison"}));
  }
  {
    TestJob job;
    // The saved head is 'f' while the job is at 'a'. The provider therefore runs once, and its
    // result replaces this file.
    write_json_file(job.saved_report(), Json{{"head", std::string(40, 'f')},
                                             {"base", std::string(40, 'c')},
                                             {"target", "main"},
                                             {"report", Json{{"summary", "stale"}, {"findings", Json::array()}}}});
    job.run();
    EXPECT_EQ(job.runtime->provider_turns, 1) << "a saved report of another head is ignored";
    EXPECT_EQ(read_json_file(job.saved_report()).value()["head"], std::string(40, 'a'));
  }
  {
    TestJob job;
    // A report carried in the job itself counts like a saved one: no provider turn, but it is
    // posted.
    job.answer["job"]["report"] = test::one_finding_report();
    job.run();
    EXPECT_EQ(job.runtime->provider_turns, 0);
    EXPECT_EQ(job.service.bodies("report").size(), 1u);
  }
}

TEST(ReviewJob, CallbacksRecordSessionsAndProgressCancelsTheJob) {
  TestJob job;
  const std::string upper = "0123ABCD-0123-4567-89AB-0123456789AB";
  // The cancel arrives as the reply to a progress post, so the job can only learn of it after it
  // has reported progress.
  job.service.on("progress", [](const Json&) { return Json{{"cancel", true}}; });
  job.runtime->hold_reviews = true;
  // The captures live in the lambda object and not in the coroutine's frame. Storing the lambda in
  // the runtime keeps them valid across the co_awaits.
  job.runtime->on_provider_turn = [&job, upper]() -> boost::asio::awaitable<void> {
    // Named first: g++ 12 mishandles such temporaries inside co_await.
    Json session = upper;
    Json warning = Json{{"type", "warning"}, {"message", "catalog from cache"}};
    Json message = Json{{"type", "agent_message"}, {"session", upper}};
    co_await job.runtime->session_sink(session);
    // The warning goes to the terminal and the job's log but is not posted as progress: two events
    // pass through this sink, and the actions below hold one "progress".
    co_await job.runtime->progress_sink(warning);
    co_await job.runtime->progress_sink(message);
  };
  testing::internal::CaptureStderr();
  job.run();
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed,
            "The provider model list could not be refreshed; Tarv is using its cached catalog. Run tarv models for "
            "details.\nReview o/r#7 interrupted; see local logs.\n");
  // The session id is kept in upper case, exactly as the provider gave it.
  EXPECT_EQ(job.context->state.sessions.at("job-1"), upper);
  EXPECT_EQ(job.service.actions(), (std::vector<std::string>{"comparison", "session", "progress", "failed"}));
  // Comparing the dumped text fixes the member order and shows that no further member is sent,
  // such as the message of the event.
  EXPECT_EQ(job.service.bodies("progress").at(0).dump(), R"({"id":"job-1","lease":"lease-job-1"})");
  EXPECT_EQ(job.service.bodies("failed").at(0).dump(),
            R"({"id":"job-1","lease":"lease-job-1","kind":"interrupted","retryAfter":0,"session":")" + upper +
                R"("})");
  EXPECT_NE(test::read_file(job.home.path() / "logs" / "job-1.log").find("catalog from cache"), std::string::npos);
}

TEST(ReviewJob, FailureKindAndDelay) {
  // The auto parameter keeps the concrete type of the error, so the exception pointer holds a
  // ProviderError or Restart and not a sliced base.
  auto of = [](auto error, bool cancelled = false) {
    return failure_report(std::make_exception_ptr(error), cancelled);
  };
  const ProviderError quota(ProviderErrorKind::kQuota, "Quota", 60000);
  EXPECT_EQ(of(quota).kind, "quota");
  EXPECT_EQ(of(quota).retry_after, 60000u);
  // Cancellation overrides the kind, but the provider's delay is kept: 60000 comes through in both
  // cases.
  EXPECT_EQ(of(quota, true).kind, "interrupted");
  EXPECT_EQ(of(quota, true).retry_after, 60000u);
  EXPECT_EQ(of(Restart("again")).kind, "restart");
  EXPECT_EQ(of(CodexNotFound("Codex executable codex was not found")).kind, "codex-not-found");
  EXPECT_EQ(of(CodexNotFound("Codex executable codex was not found"), true).kind, "interrupted");
  EXPECT_EQ(of(LinkedReviewDirectory("The review directory /h/reviews/j is reached through a link")).kind,
            "linked-review-directory");
  // The kind is taken from the error's own code, its first argument, and not from the message.
  EXPECT_EQ(of(InspectionError("superseded", "PR changed while fetching")).kind, "superseded");
  EXPECT_EQ(of(Error("Git exited with status 128: bad")).kind, "transient");
  // A FIFO where a file belongs meets a retry the same way: the review waits
  // for the operator.
  EXPECT_EQ(of(NotRegularFile("/home/u/.codex/config.toml")).kind, "interrupted");
  // Added context must not hide the kind: an error wrapped on its way up is still recognised as a
  // restart by what it wraps.
  try {
    try {
      throw Restart("inner");
    } catch (...) {
      rethrow_with_context("outer");
    }
  } catch (...) {
    EXPECT_EQ(failure_report(std::current_exception(), false).kind, "restart");
  }
}

TEST(ReviewJob, WorkingJobSettingsAndPullRequestContext) {
  Json config = test::worker_config("http://x");
  Json answer = next_answer("job-1");
  std::string title;
  // 1200 characters, half of them two bytes long, make 1800 bytes. The limit of 1000 counts
  // characters, so 1500 bytes remain; a cut at 1000 bytes would leave about 667 characters.
  for (int i = 0; i < 1200; ++i) title += i % 2 ? "\u00e9" : "a";
  answer["pr"]["title"] = title;
  // A pull request without a body must give an empty string in the context, not a missing member
  // or null.
  json_remove_member(answer["pr"], "body");
  Json job = working_job(config, answer);
  // The worker's id and token are left out of the settings the job carries.
  EXPECT_FALSE(job["settings"].contains("id"));
  EXPECT_FALSE(job["settings"].contains("token"));
  EXPECT_EQ(job["settings"]["concurrency"], 2);
  EXPECT_EQ(scalar_count(job["prContext"]["title"].get<std::string>()), 1000u);
  EXPECT_EQ(job["prContext"]["body"], "");

  // The job's own settings win over the worker's member by member: the model changes, while retry,
  // which the job does not name, stays as configured.
  answer["job"]["settings"] = Json{{"model", "m2"}};
  job = working_job(config, answer);
  EXPECT_EQ(job["settings"]["model"], "m2");
  EXPECT_EQ(job["settings"]["retry"], config["worker"]["retry"]);
}

}  // namespace
}  // namespace tarv
