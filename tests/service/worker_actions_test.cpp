// The worker API and publication in the test's own process, with a clock the
// test moves: leases, job actions, failures and retries, and the
// Publications pass against the fake GitHub.
#include <gtest/gtest.h>

#include "config/initial_config.hpp"
#include "github/github_error.hpp"
#include "manual_clock_fixture.hpp"
#include "report/review_marker.hpp"
#include "sample_values.hpp"
#include "service/job_actions.hpp"
#include "service/publication.hpp"
#include "service/worker_api.hpp"
#include "service/worker_failures.hpp"
#include "store/job_lease.hpp"
#include "store/job_upsert.hpp"
#include "util/error.hpp"

namespace tarv {
namespace {

using test::FakeGitHub;
using test::FakeResponse;
using test::kBase;
using test::kHead1;
using test::kSession;
using test::kTargetSha;

// A second commit name, forty lower-case hex digits so that it passes for a real one. It differs
// from kHead1, the head `queue` stores, so putting it into the fake's pull request looks like a
// new push.
const std::string kHead2 = "3333333333333333333333333333333333333333";

// Calls the worker actions directly, without a server: `queue` stores a job, `leased` has it
// handed out, `on_job` acts on it under its lease, and `job` and `patch` read and change the
// stored record. Time moves only through `advance`, so expected times can be compared exactly with
// now().
class WorkerActionsTest : public test::ManualClockTest {
 protected:
  // Jobs can only be queued for enrolled repositories, and a dispatch looks the pull request up on
  // GitHub, so both sides are set up here: acme/widget with number 12 and acme/gadget with number
  // 3. A test that wants another number dispatched must add that pull to the fake first.
  WorkerActionsTest() {
    Json config = initial_config(home_.path());
    config["role"] = "service";
    config["bind"] = "127.0.0.1";
    config["port"] = 8080;
    config["app"] = github_.app_block();
    config["app"]["slug"] = "tarv-test";
    config["worker"]["id"] = "local";
    config["worker"]["concurrency"] = 1;
    state_->config = config;
    worker_ = {{"id", "local"}, {kWorkerTokenDigestMember, "digest"}};
    enroll("acme/widget", 7);
    enroll("acme/gadget", 8);
    github_.add_pull("acme/widget", FakeGitHub::make_pull(12, kHead1));
    github_.add_pull("acme/gadget", FakeGitHub::make_pull(3, kHead1));
  }

  // Takes the caller's record explicitly, for a test that needs settings other than the stored
  // ones. The action runs to its end before this returns, and its exceptions reach the caller.
  Json act(const std::string& action, const Json& body, const Json& worker) {
    return test::run_async(handle_worker_action(state_, worker, action, body));
  }
  // As the route does: the caller's record as stored, once there is one.
  Json act(const std::string& action, const Json& body) {
    // Reading the record anew for each call matters: the defaults saved by one `next` must be seen
    // by the following action. Until a `next` has stored a record, worker_ takes its place.
    return act(action, body, get_record(*state_->store, kWorkersKind, "local").value_or(worker_));
  }

  // Gives the first message of the exception chain, or "(no error)" when the action succeeds, so
  // an unexpected success shows up as a failed comparison and not as an empty text.
  std::string act_error(const std::string& action, const Json& body) {
    try {
      act(action, body);
    } catch (const std::exception& e) {
      return error_chain(std::current_exception()).front();
    }
    return "(no error)";
  }

  // The id and lease come from the job as it was handed out and overwrite any in the body. Pass
  // the result of `leased` or of a `next`, as a later lease of the same job would make this one
  // stale.
  Json on_job(const Json& job, const std::string& action, Json body = Json::object()) {
    body["id"] = job["id"];
    body["lease"] = job["lease"];
    return act(action, body);
  }

  // Builds the pull request itself, with kHead1, and does not ask the fake. A job can therefore be
  // queued for a pull the fake lacks, or keep the old head after the fake's pull has moved. The
  // repository must be enrolled, since its record is dereferenced unchecked.
  Json queue(const std::string& repo = "acme/widget", std::int64_t number = 12, Json request = Json::object()) {
    const Json record = *get_record(*state_->store, kReposKind, repo);
    Json pull = FakeGitHub::make_pull(number, kHead1);
    return with_store([&](Connection& c) { return upsert_pr_job(c, record, pull, request); });
  }

  // Reads the store on each call, so the result is a snapshot: call it again after an action to
  // see the change. The id must exist.
  Json job(const Json& id) { return *get_record(*state_->store, kJobsKind, id.get<std::string>()); }

  // Writes the members straight into the stored job, past the worker actions and their lease
  // check. This is how the tests reach states such as another worker's job or a paused one without
  // its session.
  void patch(const Json& id, const Json& change) { update_job(*state_->store, id.get<std::string>(), change, std::nullopt); }

  // A queued job leased to the worker; gives the job as handed out.
  Json leased(const std::string& repo = "acme/widget", std::int64_t number = 12) {
    queue(repo, number);
    Json answer = act("next", Json::object());
    // A `next` with nothing to hand out answers null. The failure is recorded here and a null job
    // returned, so callers that go on should assert that they got an object.
    EXPECT_TRUE(answer.is_object()) << answer;
    return answer.is_object() ? answer["job"] : Json();
  }

  // With the default base this is a comparison the service accepts for a job queued by `queue`:
  // the head must equal the job's. Another base gives the same review a changed comparison.
  Json comparison(const std::string& base = kBase) {
    return {{"head", kHead1}, {"target", "main"}, {"base", base}, {"targetSha", kTargetSha}};
  }

  // The cooldown is stored as a point in time, not a duration, so it compares directly with now()
  // and nextAt. No record reads as 0.
  std::int64_t cooldown() {
    auto record = get_record(*state_->store, kStateKind, kCooldownStateId);
    return record ? record->get<std::int64_t>() : 0;
  }

  // Changes the first pull the fake holds for the repository, which is the one added in the
  // constructor: 12 for acme/widget, 3 for acme/gadget. The stored jobs keep their old values
  // until an action or a publication pass looks at GitHub again.
  void change_pull(const std::string& repo, const std::function<void(Json&)>& change) {
    github_.with_state([&](test::FakeGitHubState& s) { change(s.repos.at(repo).pulls[0]); });
  }

  // Used by `act` only while the store has no record of this worker. Its digest is a mere filler,
  // as the actions are called with the worker already identified.
  Json worker_;
};

TEST_F(WorkerActionsTest, NextSavesDefaultsAndRespectsDrainCooldownAndConcurrency) {
  // Rejected defaults write nothing, not even lastSeen.
  EXPECT_EQ(act_error("next", {{"defaults", {{"concurrency", 0}}}}),
            "worker.concurrency must be an integer between 1 and 100");
  EXPECT_EQ(act_error("next", {{"defaults", "fast"}}), "Expected an object");
  EXPECT_EQ(act_error("next", Json::array()), "Expected an object");
  // The three refused calls above must leave no trace: defaults are checked before the worker's
  // record is written.
  EXPECT_FALSE(get_record(*state_->store, kWorkersKind, "local").has_value());

  const Json first = queue()["id"];
  const Json second = queue("acme/gadget", 3)["id"];
  // The older of the two queued jobs goes out first.
  EXPECT_EQ(act("next", {{"defaults", {{"model", "m1"}, {"concurrency", 2}}}})["job"]["id"], first);
  Json saved = *get_record(*state_->store, kWorkersKind, "local");
  EXPECT_EQ(saved["lastSeen"], now());
  EXPECT_EQ(saved["defaults"]["model"], "m1");
  EXPECT_EQ(saved["defaults"]["concurrency"], 2);
  // A next without defaults keeps them.
  advance(10);
  // One review is already running, so this second lease depends on the concurrency of 2 saved by
  // the previous call; a limit of 1 would give null.
  EXPECT_EQ(act("next", Json::object())["job"]["id"], second);
  saved = *get_record(*state_->store, kWorkersKind, "local");
  EXPECT_EQ(saved["lastSeen"], now());
  EXPECT_EQ(saved["defaults"]["concurrency"], 2);

  // Two reviews reach the saved concurrency; another worker's do not count.
  github_.add_pull("acme/gadget", FakeGitHub::make_pull(4, kHead1));
  // Queued and known to the fake, so that only the concurrency limit can explain the null that
  // follows.
  const Json third = queue("acme/gadget", 4)["id"];
  EXPECT_EQ(act("next", Json::object()), nullptr);
  // Handing one of the two running reviews to another worker leaves this one at 1 of 2, which
  // frees a place for the third job.
  patch(first, {{"worker", "other"}});
  EXPECT_EQ(act("next", Json::object())["job"]["id"], third);

  // Drain and a cooldown 1 ms ahead hold back every worker.
  patch(third, {{"state", "queued"}});
  // With both jobs back in the queue there is work and room for it, so the nulls below come from
  // the drain and the cooldown alone.
  patch(second, {{"state", "queued"}});
  with_store([](Connection& c) { put_record(c, kStateKind, kDrainStateId, true); });
  EXPECT_EQ(act("next", Json::object()), nullptr);
  with_store([&](Connection& c) {
    delete_record(c, kStateKind, kDrainStateId);
    put_record(c, kStateKind, kCooldownStateId, now() + 1);
  });
  EXPECT_EQ(act("next", Json::object()), nullptr);
  // The cooldown ends at its own time: with a value of now() + 1, one millisecond later both are
  // equal and jobs go out again.
  advance(1);
  EXPECT_TRUE(act("next", Json::object()).is_object());
}

TEST_F(WorkerActionsTest, NextLeavesOutActiveReviewsAndReconcilesPausedOnes) {
  const Json active = leased()["id"];
  // The store now says the job is free while the worker still reports it as running. Without the
  // `active` list the same review would be handed out a second time.
  patch(active, {{"state", "queued"}});
  // The active job and every job of its pull request are left out.
  queue("acme/widget", 12, {{"restart", true}});
  EXPECT_EQ(act("next", {{"active", {active}}}), nullptr);
  // The entries of `active` are job ids and must be strings.
  EXPECT_EQ(act_error("next", {{"active", {1}}}), "Invalid string");

  // Paused while the worker was away: with a session (here restored by
  // `sessions`) back to the queue and leased at once; without one, left
  // for the operator.
  const Json gadget = queue("acme/gadget", 3)["id"];
  // The state of a review whose worker vanished: paused, marked for automatic recovery, and with
  // no session on record.
  const Json lost = {{"state", "paused"}, {"autoRecover", true}, {"session", nullptr}};
  patch(gadget, lost);
  for (const Json& job : jobs()) {
    // Both jobs of the pull request are put aside this way. They get no session from the worker
    // below, so they must end up waiting for a restart.
    if (job["state"] != "paused" && job["key"] == "acme/widget#12") patch(job["id"], lost);
  }
  // Another worker's job and one whose autoRecover is not the value true stay as they are.
  const Json others = queue("acme/gadget", 5)["id"];
  // Pull requests 5 and 6 are not in the fake, which does not matter because these jobs stay
  // paused and are never dispatched.
  patch(others, {{"state", "paused"}, {"autoRecover", true}, {"worker", "other"}});
  const Json unmarked = queue("acme/gadget", 6)["id"];
  // The number 1 is not the boolean true, so this job does not count as marked for recovery.
  patch(unmarked, {{"state", "paused"}, {"autoRecover", 1}});
  // `sessions` maps job ids to the sessions the worker still has on disk or in memory, and the
  // empty `active` says that it is running nothing. The same call restores the session, requeues
  // the job and leases it.
  const Json answer = act("next", {{"sessions", {{gadget.get<std::string>(), kSession}}}, {"active", Json::array()}});
  EXPECT_EQ(answer["job"]["id"], gadget);
  EXPECT_EQ(job(gadget)["session"], kSession);
  // The mark is cleared by the recovery, with or without a session, so a later `next` does not
  // treat the job as lost again.
  EXPECT_EQ(job(gadget)["autoRecover"], false);
  for (const Json& stale : jobs()) {
    if (stale["key"] != "acme/widget#12" || stale["state"] != "paused") continue;
    EXPECT_EQ(stale["autoRecover"], false);
    EXPECT_EQ(stale["reason"], "Restart required: no saved provider session");
  }
  for (const Json& untouched : {others, unmarked}) {
    EXPECT_EQ(job(untouched)["state"], "paused");
    EXPECT_NE(job(untouched)["autoRecover"], false);
    // The reason may be absent or null here; only a text would show that the reconciliation had
    // touched the job.
    EXPECT_FALSE(job(untouched).contains("reason") && job(untouched)["reason"].is_string());
  }
}

TEST_F(WorkerActionsTest, DispatchSupersedesMovedPullRequestsAndRequeuesOnGitHubFailure) {
  // The head moved while the job waited: superseded, replaced, nothing handed out.
  const Json old = queue()["id"];
  // The job was stored with kHead1. The dispatch reads the pull request again before it hands the
  // job out, and so finds a different head.
  change_pull("acme/widget", [](Json& pull) { pull["head"]["sha"] = kHead2; });
  EXPECT_EQ(act("next", Json::object()), nullptr);
  EXPECT_EQ(job(old)["state"], "superseded");
  ASSERT_EQ(jobs().size(), 2u);
  EXPECT_EQ(jobs()[1]["head"], kHead2);
  // The replacement is queued but not leased in the same call, which is why `next` answered null
  // although a fresh job exists.
  EXPECT_EQ(jobs()[1]["state"], "queued");

  // Closed: superseded without a replacement.
  change_pull("acme/widget", [](Json& pull) { pull["state"] = "closed"; });
  EXPECT_EQ(act("next", Json::object()), nullptr);
  EXPECT_EQ(jobs()[1]["state"], "superseded");
  EXPECT_EQ(jobs().size(), 2u);

  // GitHub fails: the job goes back with its delay and the worker gets 502.
  const Json gadget = queue("acme/gadget", 3)["id"];
  // The prepared answer serves one request. The later `next` for the same pull request reaches the
  // fake's ordinary pull again and succeeds.
  github_.respond("GET", "/repos/acme/gadget/pulls/3", FakeResponse::json(502, {{"message", "Bad"}}));
  try {
    act("next", Json::object());
    ADD_FAILURE() << "the dispatch did not fail";
  } catch (const std::exception&) {
    // The GitHub error may be wrapped in others, so it is searched for along the chain of causes.
    // `act_error` would give only a message, and the status is what matters here.
    const auto* github = find_cause<GitHubError>(std::current_exception());
    ASSERT_NE(github, nullptr);
    EXPECT_EQ(github->status(), 502);
  }
  EXPECT_EQ(job(gadget)["state"], "queued");
  // The failed dispatch undoes the lease and sets a time before which the job is not handed out,
  // so a broken connection does not lead to a call to GitHub with each `next`.
  EXPECT_EQ(job(gadget)["nextAt"], now() + kDispatchRetryDelayMs);
  EXPECT_EQ(job(gadget)["reason"], "GitHub connection failed; dispatch will retry.");

  // Settings of the first dispatch stay with the job.
  advance(kDispatchRetryDelayMs);
  const Json first = act("next", {{"defaults", {{"model", "m1"}}}})["job"];
  EXPECT_EQ(first["settings"]["model"], "m1");
  EXPECT_EQ(job(gadget)["author"], "octocat");
  patch(gadget, {{"state", "queued"}});
  // The worker now sends m2, but the job was given its settings at its first dispatch, and a
  // resumed review keeps the model it began with.
  EXPECT_EQ(act("next", {{"defaults", {{"model", "m2"}}}})["job"]["settings"]["model"], "m1");
}

TEST_F(WorkerActionsTest, JobActionsRefuseWhatTheWorkerDoesNotOwn) {
  const Json job_record = leased();
  const Json cancel = {{"cancel", true}};
  EXPECT_EQ(act_error("heartbeat", {{"id", 5}, {"lease", "x"}}), "Invalid job ID");
  EXPECT_EQ(act_error("heartbeat", {{"id", job_record["id"]}}), "Invalid lease");
  // A stale lease or an unknown job is not an error: the answer tells the worker to cancel its
  // review. A malformed id or lease is refused instead.
  EXPECT_EQ(act("heartbeat", {{"id", job_record["id"]}, {"lease", "stale"}}), cancel);
  EXPECT_EQ(act("pause", {{"id", "missing"}, {"lease", "x"}}), cancel);
  // The same unknown action with a missing job answered cancel just above. The lease is checked
  // first, and the action's name matters only for a job the worker holds.
  EXPECT_EQ(act_error("pause", {{"id", job_record["id"]}, {"lease", job_record["lease"]}}), "Unknown worker action");
  EXPECT_EQ(act("ping", Json::object()), Json({{"ok", true}, {"id", "local"}}));

  // Refused are a text one character short, one of the right length in upper case, and a value
  // that is no string.
  for (const Json& session : {Json(std::string(35, 'a')), Json("0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D"), Json(7)}) {
    Json body = {{"id", job_record["id"]}, {"lease", job_record["lease"]}, {"session", session}};
    EXPECT_EQ(act_error("session", body), "Invalid session identifier") << session;
  }
  // Thirty-six dashes pass: the check looks at the length and the permitted characters, not at the
  // places of the dashes.
  EXPECT_EQ(on_job(job_record, "session", {{"session", std::string(36, '-')}}), Json({{"ok", true}}));
  // Progress shows that the provider works again, so the count of failed tries goes from 4 back to
  // 0 and the full retry budget is available.
  patch(job_record["id"], {{"retries", 4}});
  EXPECT_EQ(on_job(job_record, "progress"), Json({{"ok", true}}));
  EXPECT_EQ(job(job_record["id"])["retries"], 0);

  auto comparison_error = [&](Json comparison_body) {
    comparison_body["id"] = job_record["id"];
    comparison_body["lease"] = job_record["lease"];
    return act_error("comparison", comparison_body);
  };
  EXPECT_EQ(comparison_error({{"comparison", "x"}}), "Expected an object");
  EXPECT_EQ(comparison_error({{"comparison", comparison(std::string(39, 'a'))}}), "Invalid comparison");
  EXPECT_EQ(comparison_error({{"comparison", comparison(std::string(40, 'A'))}}), "Invalid comparison");
  Json other_head = comparison();
  other_head["head"] = kHead2;
  // A comparison for another head is refused even if it is well formed, since its findings would
  // belong to a different commit than the job's.
  EXPECT_EQ(comparison_error({{"comparison", other_head}}), "Invalid comparison");
  // Null is not the same as absent. Left out, guidanceTargetSha falls back to the comparison's
  // targetSha, as the accepted comparison below shows.
  EXPECT_EQ(comparison_error({{"comparison", comparison()}, {"guidanceTargetSha", nullptr}}),
            "Invalid guidanceTargetSha");
  EXPECT_EQ(act_error("report", {{"id", job_record["id"]}, {"lease", job_record["lease"]}, {"report", Json::object()}}),
            "Comparison must be verified before a report is accepted");

  // Sixty-four digits are accepted as well as forty: Git repositories that use SHA-256 have object
  // names of that length.
  EXPECT_EQ(on_job(job_record, "comparison", {{"comparison", comparison(std::string(64, 'b'))}, {"guidanceFingerprint", "f"}}),
            Json({{"ok", true}}));
  EXPECT_EQ(job(job_record["id"])["guidanceTargetSha"], kTargetSha);
  // Sending the same comparison again is no change and does not restart the review. The guidance
  // members are replaced as a set, so the fingerprint left out this time disappears.
  EXPECT_EQ(on_job(job_record, "comparison", {{"comparison", comparison(std::string(64, 'b'))}}), Json({{"ok", true}}));
  EXPECT_FALSE(job(job_record["id"]).contains("guidanceFingerprint"));

  Json body = {{"id", job_record["id"]}, {"lease", job_record["lease"]}, {"report", {{"summary", 3}}}};
  EXPECT_NE(act_error("report", body), "(no error)");
  // A refused report leaves the job with the worker and its lease intact, so a corrected one can
  // still be sent.
  EXPECT_EQ(job(job_record["id"])["state"], "reviewing");
  // The patch is 999,999 letters and two accented ones of two bytes each: 1,000,001 characters in
  // 1,000,003 bytes. One accented letter survives the cut, giving 1,000,000 characters but
  // 1,000,001 bytes, so the limit counts characters and does not split one.
  const std::string long_patch = std::string(999'999, 'x') + "\xC3\xA9\xC3\xA9";
  EXPECT_EQ(on_job(job_record, "report",
                   {{"report", {{"summary", "ok"}, {"findings", Json::array()}}}, {"patch", long_patch}}),
            Json({{"ok", true}}));
  const Json published = job(job_record["id"]);
  EXPECT_EQ(published["state"], "publishing");
  EXPECT_EQ(published["patch"], std::string(999'999, 'x') + "\xC3\xA9");
  // The job is no longer the worker's to change.
  EXPECT_EQ(on_job(job_record, "heartbeat"), cancel);
  const Json maintenance = act("maintenance", Json::object());
  EXPECT_EQ(maintenance["retentionDays"], 7);
  EXPECT_EQ(maintenance["jobs"][0]["state"], "publishing");
}

TEST_F(WorkerActionsTest, AChangedComparisonRestartsTheReviewOnlyAfterGitHubAnswered) {
  const Json job_record = leased();
  ASSERT_EQ(on_job(job_record, "comparison", {{"comparison", comparison()}}), Json({{"ok", true}}));
  // Head, target and targetSha stay the same; only the base differs, and that alone makes the
  // saved review out of date.
  const Json moved = comparison(std::string(40, '5'));
  // GitHub cannot be read: the job stays the pull request's job.
  github_.respond("GET", "/repos/acme/widget/pulls/12", FakeResponse::json(502, {{"message", "Bad"}}));
  EXPECT_EQ(act_error("comparison", {{"id", job_record["id"]}, {"lease", job_record["lease"]}, {"comparison", moved}}),
            "GitHub GET /repos/acme/widget/pulls/12 returned 502");
  // GitHub is read before the job is superseded. In the other order a failed request would leave
  // the pull request with neither a running review nor a replacement.
  EXPECT_EQ(job(job_record["id"])["state"], "reviewing");
  EXPECT_EQ(jobs().size(), 1u);

  EXPECT_EQ(on_job(job_record, "comparison", {{"comparison", moved}}), Json({{"cancel", true}}));
  ASSERT_EQ(jobs().size(), 2u);
  EXPECT_EQ(jobs()[0]["state"], "superseded");
  EXPECT_EQ(jobs()[1]["state"], "queued");
  // The restart flag makes the replacement begin anew; the old session was working on the other
  // base.
  EXPECT_EQ(jobs()[1]["restart"], true);
}

TEST(RetryDelay, ModesJitterAndSaturation) {
  struct Case {
    Json retry;
    std::uint64_t attempt;
    std::uint64_t retry_after;
    std::uint64_t base;
  };
  // Expected delays before jitter. Progressive runs from 5 seconds at attempt 1 to 5 minutes at
  // attempt 6 and stays there; attempt 0 counts as the first. A longer retry-after wins over the
  // configured delay: 60000 against 2000 gives 60000. 3000.0 is taken as a whole number, while
  // 1.5, -1 and missing settings fall back to 5000.
  const Case cases[] = {
      {{{"mode", "progressive"}}, 1, 0, 5000},       {{{"mode", "progressive"}}, 0, 0, 5000},
      {{{"mode", "progressive"}}, 6, 0, 300000},     {{{"mode", "progressive"}}, 10, 0, 300000},
      {{{"mode", "fixed"}, {"delayMs", 2000}}, 1, 60000, 60000},
      {{{"mode", "fixed"}, {"delayMs", 2000}}, 1, 0, 2000},
      {{{"delayMs", 3000.0}}, 1, 0, 3000},           {{{"delayMs", 1.5}}, 1, 0, 5000},
      {{{"delayMs", -1}}, 1, 0, 5000},               {Json(), 1, 0, 5000},
  };
  for (const Case& c : cases) {
    // The jitter of 0 to 499 ms is random, so each case is drawn many times to give a value
    // outside the range a chance to show.
    for (int draw = 0; draw < 50; ++draw) {
      const std::uint64_t delay = retry_delay_ms(c.retry, c.attempt, c.retry_after);
      ASSERT_GE(delay, c.base) << c.retry;
      ASSERT_LE(delay, c.base + 499) << c.retry;
    }
  }
  // Adding jitter to the largest value would wrap round to a tiny delay; the sum stops at the
  // maximum instead.
  EXPECT_EQ(retry_delay_ms(Json(), 1, UINT64_MAX), UINT64_MAX);
}

TEST_F(WorkerActionsTest, FailuresRetryPauseOrSupersede) {
  struct Case {
    std::string name;
    Json body;  // kind, session, retryAfter
    Json job;   // members set before the failure
    std::string state;
    std::string reason;
    std::int64_t min_delay = 0;  // retrying only: nextAt - now
    std::int64_t max_delay = 0;
  };
  const Json progressive3 = {{"retry", {{"mode", "progressive"}, {"count", 3}}}};
  const Json progressive10 = {{"retry", {{"mode", "progressive"}, {"count", 10}}}};
  const Json fixed = {{"retry", {{"mode", "fixed"}, {"count", 3}, {"delayMs", 2000}}}};
  const std::string interrupted = "Review interrupted. Resume saved work or explicitly restart.";
  const std::string restart = "Restart required: no usable saved provider session.";
  // The stored count is of failures so far: 9 of 10 still permits retry 10/10, while 3 of 3 is
  // spent and pauses the job. A retryAfter of 172800000 ms, two days, is capped at 86400000, one
  // day. A failure without a kind is handled as transient, and a retry needs a usable session, be
  // it stored or sent along.
  const Case cases[] = {
      {"first progressive retry", {{"kind", "transient"}}, {{"session", kSession}, {"retries", 0}, {"settings", progressive3}},
       "retrying", "Provider interrupted; retry 1/3 is scheduled.", 5000, 5499},
      {"sixth retry", {{"kind", "transient"}}, {{"session", kSession}, {"retries", 5}, {"settings", progressive10}},
       "retrying", "Provider interrupted; retry 6/10 is scheduled.", 300000, 300499},
      {"tenth retry", {{"kind", "transient"}}, {{"session", kSession}, {"retries", 9}, {"settings", progressive10}},
       "retrying", "Provider interrupted; retry 10/10 is scheduled.", 300000, 300499},
      {"retry-after wins", {{"kind", "transient"}, {"retryAfter", 60000}}, {{"session", kSession}, {"settings", fixed}},
       "retrying", "Provider interrupted; retry 1/3 is scheduled.", 60000, 60499},
      {"retry-after capped", {{"retryAfter", 172800000}}, {{"session", kSession}, {"settings", fixed}},
       "retrying", "Provider interrupted; retry 1/3 is scheduled.", 86400000, 86400499},
      {"negative retry-after", {{"kind", "transient"}, {"retryAfter", -5}}, {{"session", kSession}, {"settings", fixed}},
       "retrying", "Provider interrupted; retry 1/3 is scheduled.", 2000, 2499},
      {"session sent with the failure", {{"kind", "transient"}, {"session", kSession}}, {{"settings", fixed}},
       "retrying", "Provider interrupted; retry 1/3 is scheduled.", 2000, 2499},
      {"budget spent", {{"kind", "transient"}}, {{"session", kSession}, {"retries", 3}, {"settings", fixed}},
       "paused", interrupted},
      {"no session", {{"kind", "transient"}, {"session", "bad"}}, {{"settings", fixed}}, "paused", restart},
      {"interrupted", {{"kind", "interrupted"}}, {{"session", kSession}, {"settings", fixed}}, "paused", interrupted},
      {"unknown kind", {{"kind", "odd"}}, {{"session", kSession}, {"settings", fixed}}, "paused", interrupted},
      {"restart", {{"kind", "restart"}}, {{"session", kSession}, {"settings", fixed}}, "paused", restart},
      {"output without session", {{"kind", "output"}}, {{"settings", fixed}}, "paused",
       "Codex did not return a valid completed report. Resume the saved session to correct it."},
      {"auth", {{"kind", "auth"}}, {{"session", kSession}, {"settings", fixed}}, "paused",
       "Codex subscription login needs attention on the worker. Then resume this review."},
      {"quota", {{"kind", "quota"}}, {{"settings", fixed}}, "paused",
       "Subscription usage is unavailable. Resume when quota is available."},
      {"config", {{"kind", "config"}}, {{"settings", fixed}}, "paused",
       "The configured model or reasoning level is unavailable. Check Tarv settings on the worker."},
      {"codex not found", {{"kind", "codex-not-found"}}, {{"settings", fixed}}, "paused",
       "Codex was not found on the worker. Put it on the worker's PATH or set worker.codex to its absolute path, "
       "then restart this review."},
      {"linked review directory", {{"kind", "linked-review-directory"}}, {{"session", kSession}, {"settings", fixed}},
       "paused",
       "The worker reaches this review's directory through a symbolic link inside its Tarv home, which Codex "
       "refuses. Replace the link with a directory on the worker, then restart this review."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A retrying case leaves a cooldown that would keep `leased` of the next case from getting any
    // job.
    with_store([](Connection& connection) { delete_record(connection, kStateKind, kCooldownStateId); });
    for (const Json& old : jobs()) {
      // Earlier jobs are retired too. A job still waiting, such as the acme/gadget one queued
      // below, could otherwise be handed out in place of this case's job.
      if (old["state"] != "superseded") patch(old["id"], {{"state", "superseded"}});
    }
    const Json leased_job = leased();
    ASSERT_TRUE(leased_job.is_object());
    // Written after the lease because the dispatch fills in the settings; these replace them
    // before the failure is reported.
    update_job(*state_->store, leased_job["id"].get<std::string>(), c.job, std::nullopt);
    const std::int64_t retries = json_i64_field(c.job, "retries");
    EXPECT_EQ(on_job(leased_job, "failed", c.body), Json({{"ok", true}}));
    const Json after = job(leased_job["id"]);
    EXPECT_EQ(after["state"], c.state);
    EXPECT_EQ(after["reason"], c.reason);
    // The count rises on a pause as well as on a retry, so the spent budget of 3 ends at 4.
    EXPECT_EQ(after["retries"], retries + 1);
    if (c.state == "retrying") {
      const std::int64_t delay = after["nextAt"].get<std::int64_t>() - now();
      EXPECT_GE(delay, c.min_delay);
      EXPECT_LE(delay, c.max_delay);
      EXPECT_EQ(cooldown(), after["nextAt"]);
      // No worker gets any job before then, whatever its repository.
      queue("acme/gadget", 3);
      // The caller's concurrency is raised to 5 here, so the null can only come from the cooldown
      // and not from a full worker.
      EXPECT_EQ(act("next", Json::object(), Json{{"id", "local"}, {"defaults", {{"concurrency", 5}}}}), nullptr);
    } else {
      // A pause waits for a person and not for a time, and it must not hold back the worker's
      // other jobs.
      EXPECT_EQ(after["nextAt"], 0);
      EXPECT_EQ(cooldown(), 0);
    }
  }
}

TEST_F(WorkerActionsTest, TheCooldownIsNeverLowered) {
  set_cooldown(*state_->store, now() + 600000);
  set_cooldown(*state_->store, now() + 5000);
  // The later of the two times stays. Otherwise a short retry of one job would cut off a long wait
  // that the provider had asked for on another.
  EXPECT_EQ(cooldown(), now() + 600000);
  set_cooldown(*state_->store, now() + 700000);
  EXPECT_EQ(cooldown(), now() + 700000);
}

TEST_F(WorkerActionsTest, SupersededFailuresReplaceTheJob) {
  // Nothing moved: the replacement waits five seconds.
  Json first = leased();
  // The worker is told to cancel, not that all is well: this job is finished for it, and the work
  // goes on in the replacement.
  EXPECT_EQ(on_job(first, "failed", {{"kind", "superseded"}}), Json({{"cancel", true}}));
  ASSERT_EQ(jobs().size(), 2u);
  EXPECT_EQ(jobs()[0]["state"], "superseded");
  EXPECT_EQ(jobs()[1]["state"], "queued");
  EXPECT_EQ(jobs()[1]["head"], kHead1);
  EXPECT_EQ(jobs()[1]["nextAt"], now() + kReplacementDelayMs);

  // Closed: no replacement. Without settings even "superseded" is refused.
  advance(kReplacementDelayMs);
  Json second = act("next", Json::object())["job"];
  change_pull("acme/widget", [](Json& pull) { pull["state"] = "closed"; });
  // The settings are checked before the kind of failure is looked at, so their absence is an error
  // even where no retry delay has to be worked out. An empty object is enough.
  patch(second["id"], {{"settings", nullptr}});
  EXPECT_EQ(act_error("failed", {{"id", second["id"]}, {"lease", second["lease"]}, {"kind", "superseded"}}),
            "Review settings are missing from the active job");
  patch(second["id"], {{"settings", Json::object()}});
  EXPECT_EQ(on_job(second, "failed", {{"kind", "superseded"}}), Json({{"cancel", true}}));
  EXPECT_EQ(jobs().size(), 2u);
  EXPECT_EQ(jobs()[1]["state"], "superseded");
}

// Publication: a job as the report action leaves it.
class PublicationTest : public WorkerActionsTest {
 protected:
  // Goes through the real actions in the order they require, as a report is refused until a
  // comparison is stored. The answers are not checked here; if a step fails, the job is not in the
  // publishing state and the test's own checks show it.
  Json publishing(Json report = {{"summary", "S"}, {"findings", Json::array()}}) {
    const Json leased_job = leased();
    on_job(leased_job, "comparison", {{"comparison", comparison()}});
    on_job(leased_job, "report", {{"report", report}, {"patch", ""}});
    return leased_job["id"];
  }

  // Runs one pass and returns what it printed to stderr. An empty text means that nothing was
  // reported, which holds both for a pass that published and for one with no job due.
  std::string publish_pass() { return stderr_of(run_publication_stage(state_)); }

  // A copy taken under the fake's state access, so it does not change with later posts.
  std::vector<Json> reviews() {
    return github_.with_state([](test::FakeGitHubState& s) { return s.repos.at("acme/widget").reviews[12]; });
  }

  // Everything but the title is the same, so the title alone tells two findings apart in these
  // tests.
  Json finding(const std::string& title) {
    return {{"title", title}, {"body", "b"}, {"path", "src/a.cc"}, {"line", 1}, {"severity", "low"}};
  }
};

TEST_F(PublicationTest, DueJobsFailuresAndRetryDelays) {
  const Json id = publishing();
  // A job is due only once publishAt lies in the past. At exactly now() the pass leaves it alone,
  // and one millisecond later it is picked up.
  patch(id, {{"publishAt", now()}, {"settings", nullptr}});
  EXPECT_EQ(publish_pass(), "");
  advance(1);
  // Incomplete: never reaches GitHub, tried again 30 s later.
  EXPECT_EQ(publish_pass(), "Publication deferred: Incomplete publication record\n");
  EXPECT_EQ(job(id)["publishAt"], now() + kPublishRetryDelayMs);
  EXPECT_EQ(job(id)["reason"], "GitHub publication failed; the completed report is saved and will be retried.");
  EXPECT_TRUE(reviews().empty());

  // GitHub asks for two minutes: the next attempt waits that long.
  patch(id, {{"settings", Json::object()}, {"publishAt", 0}});
  // Retry-after is in seconds: 120 becomes 120000 ms, which is longer than the usual delay of 30
  // seconds and therefore replaces it.
  github_.respond("POST", "/repos/acme/widget/pulls/12/reviews",
                  FakeResponse{403, {{"retry-after", "120"}, {"content-type", "application/json"}}, "{}"});
  const std::string printed = publish_pass();
  EXPECT_TRUE(printed.starts_with("Publication deferred: ")) << printed;
  EXPECT_EQ(job(id)["publishAt"], now() + 120000);
  EXPECT_EQ(job(id)["state"], "publishing");
  EXPECT_TRUE(job(id)["report"].is_object());

  // One millisecond more than the wait, because a publishAt equal to now() is not yet due.
  advance(120001);
  EXPECT_EQ(publish_pass(), "");
  EXPECT_EQ(job(id)["state"], "completed");
  // Only the accepted attempt left a review; the refused one posted nothing.
  EXPECT_EQ(reviews().size(), 1u);
}

TEST_F(PublicationTest, TheBotsEarlierReviewOfTheJobIsReusedAndOthersAreListed) {
  const Json id = publishing({{"summary", "S"}, {"findings", {finding("Old"), finding("New")}}});
  const Json other_marker = {{"job", "another-job"}, {"head", kHead1}};
  // The marker in a review's body names the job it was written for. That is how a pass recognises
  // its own review after a crash and avoids posting it twice.
  const Json own_marker = {{"job", id}, {"head", kHead1}};
  github_.with_state([&](test::FakeGitHubState& s) {
    auto& reviews = s.repos.at("acme/widget").reviews[12];
    reviews.push_back({{"id", 1}, {"user", {{"id", s.bot_id}}}, {"body", render_review_marker(other_marker)},
                       {"html_url", "https://github.invalid/earlier"}});
    // An attempt that posted and then died before its records.
    reviews.push_back({{"id", 2}, {"user", {{"id", s.bot_id}}}, {"body", render_review_marker(own_marker)},
                       {"html_url", "https://github.invalid/posted"}});
  });
  with_store([](Connection& c) {
    put_record(c, kFindingsKind, "acme/widget#12",
               Json::array({{{"id", "x"}, {"title", "Kept"}, {"url", "u0"}}}));
  });
  EXPECT_EQ(publish_pass(), "");
  EXPECT_TRUE(github_.requests("POST", "/repos/acme/widget/pulls/12/reviews").empty());
  EXPECT_EQ(job(id)["state"], "completed");
  EXPECT_EQ(job(id)["reviewUrl"], "https://github.invalid/posted");
  const Json findings = *get_record(*state_->store, kFindingsKind, "acme/widget#12");
  // The stored finding comes first, then the two of this report, which get the address of the
  // review that was found.
  ASSERT_EQ(findings.size(), 3u);
  EXPECT_EQ(findings[0]["title"], "Kept");
  EXPECT_EQ(findings[1]["url"], "https://github.invalid/posted");

  // A new job of the pull request re-reports "New": it keeps its place with
  // the new address; the earlier review is listed in the body, not reused.
  queue("acme/widget", 12, {{"manual", true}});
  const Json second = publishing({{"summary", "S"}, {"findings", {finding("New")}}});
  EXPECT_EQ(publish_pass(), "");
  ASSERT_EQ(reviews().size(), 3u);
  EXPECT_NE(reviews()[2]["body"].get<std::string>().find("https://github.invalid/posted"), std::string::npos);
  const Json after = *get_record(*state_->store, kFindingsKind, "acme/widget#12");
  // The re-reported finding replaces its old entry, so the list stays at three and the order is
  // kept.
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[2]["title"], "New");
  EXPECT_EQ(after[2]["url"], reviews()[2]["html_url"]);
  EXPECT_EQ(job(second)["reviewUrl"], reviews()[2]["html_url"]);
}

// Findings and completion records that cannot be read stay as they are: the
// review is published without the earlier findings.
TEST_F(PublicationTest, RecordsThatCannotBeReadAreKeptAndTheReviewPublished) {
  const Json id = publishing({{"summary", "S"}, {"findings", {finding("New")}}});
  // Must match the id the publication builds: the pull request's key, a colon and the key of the
  // comparison. `publishing` sends the same comparison() as is used here.
  const std::string completed_id = "acme/widget#12:" + comparison_key(comparison());
  with_store([&](Connection& c) {
    // Plain SQL is needed because the value is deliberately broken JSON, which put_record could
    // not be given as a Json value.
    c.execute("INSERT INTO records VALUES('findings','acme/widget#12','{x')");
    c.execute("INSERT INTO records VALUES('completed',?,'{x')", completed_id);
  });
  EXPECT_EQ(publish_pass(),
            "Unreadable findings record passed over, kept in the store for the operator: acme/widget#12\n"
            "Unreadable completed record passed over, kept in the store for the operator: " + completed_id + "\n");
  EXPECT_EQ(job(id)["state"], "completed");
  EXPECT_EQ(reviews().size(), 1u);
  for (const auto& [kind, row] : {std::pair<std::string, std::string>{"findings", "acme/widget#12"},
                                  std::pair<std::string, std::string>{"completed", completed_id}}) {
    // Compares the raw text in the row, without parsing, to show that neither record was
    // overwritten. A deleted row would give an empty text and fail as well.
    EXPECT_EQ(with_store([&](Connection& c) {
                auto stmt = c.prepare("SELECT value FROM records WHERE kind=? AND id=?");
                stmt.bind_all(kind, row);
                return stmt.step() ? stmt.column_text(0) : std::string();
              }),
              "{x")
        << kind;
  }
}

TEST_F(PublicationTest, APullRequestThatMovedIsNotPublished) {
  // Target branch moved: back to the queue to verify the comparison again.
  const Json id = publishing();
  // The report was made against kTargetSha; the branch now points elsewhere although the pull
  // request's head is unchanged. The job and its review are kept, only the comparison has to be
  // verified again.
  change_pull("acme/widget", [](Json& pull) { pull["base"]["sha"] = kBase; });
  EXPECT_EQ(publish_pass(), "");
  EXPECT_EQ(job(id)["state"], "queued");
  EXPECT_EQ(job(id)["nextAt"], 0);
  EXPECT_EQ(job(id)["reason"], "Target branch changed; verifying the comparison before publication.");

  // A new push: superseded and replaced. Closed: superseded only.
  patch(id, {{"state", "publishing"}});
  change_pull("acme/widget", [](Json& pull) { pull["head"]["sha"] = kHead2; });
  EXPECT_EQ(publish_pass(), "");
  EXPECT_EQ(job(id)["state"], "superseded");
  ASSERT_EQ(jobs().size(), 2u);
  EXPECT_EQ(jobs()[1]["head"], kHead2);
  // Set aside so that the replacement is no longer a waiting job; the count of two at the end then
  // shows that the closed pull request got no new one.
  patch(jobs()[1]["id"], {{"state", "cancelled"}});
  patch(id, {{"state", "publishing"}});
  // The head is still the moved one, so both conditions hold now. Being closed decides, and no
  // replacement is queued.
  change_pull("acme/widget", [](Json& pull) { pull["state"] = "closed"; });
  EXPECT_EQ(publish_pass(), "");
  EXPECT_EQ(job(id)["state"], "superseded");
  EXPECT_FALSE(job(id).contains("reviewUrl"));
  EXPECT_EQ(jobs().size(), 2u);
  EXPECT_TRUE(reviews().empty());
}

}  // namespace
}  // namespace tarv
