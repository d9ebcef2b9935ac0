/*
 * Posts saved reports to GitHub as reviews and stores the outcome. run_publication_stage walks the
 * publishing jobs and hands each due one to publish_job, which supersedes it, requeues it, or
 * posts and closes it. A failure leaves the job publishing with a later publishAt, so a later pass
 * tries again. Posting and recording are separate steps, so an attempt first looks for a review
 * that already carries the job's marker. Others may change the job during a wait on GitHub, so its
 * state is read again afterwards.
 */
#include "service/publication.hpp"

#include <algorithm>
#include <limits>

#include "github/github_api.hpp"
#include "github/github_error.hpp"
#include "report/review_body.hpp"
#include "report/review_comments.hpp"
#include "service/admission.hpp"
#include "service/bot_reviews.hpp"
#include "service/job_actions.hpp"
#include "service/records.hpp"
#include "service/service_notices.hpp"
#include "service/service_state.hpp"
#include "store/job_lease.hpp"
#include "store/record_fields.hpp"
#include "store/store.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

namespace tarv {

namespace {

// Stored for every kind of failure; the actual cause goes only to the service notice.
constexpr std::string_view kRetryReason = "GitHub publication failed; the completed report is saved and will be retried.";

// Reads the store because publish_job works on a copy that may be out of date. A job that no
// longer exists counts as not publishing.
bool still_publishing(Store& store, const std::string& id) {
  const std::optional<Json> current = get_record(store, kJobsKind, id);
  return current && text_member_is(*current, "state", job_state::kPublishing);
}

// The previous findings with this review's findings laid over them: an id
// seen before keeps its place and gets the new address.
Json merged_findings(Json findings, const Json& report, const Json& url) {
  // A report without a findings array leaves the previous list as it was.
  const Json* reported = json_find(report, "findings");
  if (reported == nullptr || !reported->is_array()) return findings;
  for (const Json& finding : *reported) {
    Json entry = Json::object();
    entry["id"] = json_member(finding, "id");
    entry["title"] = json_member(finding, "title");
    entry["url"] = url;
    // Previous findings A, B and reported B, C give A, B, C, where B has its new title and link. A
    // is kept although this report does not name it. Entries added by this loop are searched too,
    // so an id reported twice ends up once, with the later title.
    auto same = std::find_if(findings.begin(), findings.end(),
                             [&](const Json& old) { return json_equal(json_member(old, "id"), entry["id"]); });
    if (same != findings.end()) {
      *same = std::move(entry);
    } else {
      findings.push_back(std::move(entry));
    }
  }
  return findings;
}

// The final patch keeps a state that someone else set meanwhile.
Json closing_patch(const Json& current, const Json& url) {
  // The review is already on GitHub by now, so every branch stores its link; only the state and
  // the reason differ.
  const std::string state = json_str_field(current, "state");
  Json patch = Json::object();
  if (state == job_state::kSuperseded) {
    patch["state"] = job_state::kSuperseded;
    patch["reviewUrl"] = url;
    patch["reason"] = "A newer revision arrived during publication. This report covers the pinned earlier commit.";
  } else if (state == job_state::kCancelled) {
    patch["state"] = job_state::kCancelled;
    patch["reviewUrl"] = url;
    // A cancelled job keeps the reason it was given, while the other branches set their own.
    patch["reason"] = json_member(current, "reason");
  } else if (state == job_state::kPaused) {
    patch["state"] = job_state::kPaused;
    patch["reviewUrl"] = url;
    patch["reason"] = "Paused by the operator";
  } else {
    // Taken for any state not named above, not just for publishing.
    patch["state"] = job_state::kCompleted;
    patch["reviewUrl"] = url;
    patch["reason"] = nullptr;
  }
  return patch;
}

// GitHub's own waiting time can lengthen the fixed delay but not shorten it. The error is looked
// for among the causes too, so a wrapped one still counts.
std::int64_t retry_due(std::int64_t now, const std::exception_ptr& failure) {
  std::uint64_t delay = kPublishRetryDelayMs;
  if (const auto* github = find_cause<GitHubError>(failure)) delay = std::max(delay, github->retry_after());
  return add_ms(now, delay);
}

// The comparison is strict: a publishAt of 1000 is not yet due at 1000, but is at 1001.
bool due_for_publication(const Json& job, std::int64_t now) {
  return text_member_is(job, "state", job_state::kPublishing) && json_i64_field(job, "publishAt") < now;
}

}  // namespace

// Throws when an attempt fails, and the caller then sets the next one. A normal return means that
// this attempt needs no retry, whether or not a review was posted. The job is held by value, as it
// is used after several waits.
boost::asio::awaitable<void> publish_job(std::shared_ptr<ServiceState> state, Json job) {
  Store& store = *state->store;
  const std::string id = json_str_field(job, "id");
  const std::string key = json_str_field(job, "key");
  const std::int64_t number = json_i64_field(job, "number");
  Json repo = get_enrolled_repo(store, json_str_field(job, "repo"));
  auto [pull_request, token] = co_await fetch_current_pull_request(*state->github, repo, number);
  // Read a second time because the repository's record may have changed during the wait, and
  // eligibility has to be judged by the current one.
  repo = get_enrolled_repo(store, json_str_field(job, "repo"));
  if (!still_publishing(store, id)) co_return;

  const bool eligible = pull_request_eligible(repo, pull_request);
  // A different head commit or target branch means that the report no longer describes the pull
  // request.
  if (!eligible || !json_equal(nested_member(pull_request, "head", "sha"), json_member(job, "head")) ||
      !json_equal(nested_member(pull_request, "base", "ref"), json_member(job, "target"))) {
    update_job(store, id, Json{{"state", job_state::kSuperseded}}, std::nullopt);
    // Runs after the old job is superseded, and only for an eligible pull request; otherwise no
    // job takes its place.
    if (eligible) locked_upsert_pr_job(*state, repo, pull_request);
    co_return;
  }
  // The head and the branch name still match, but the branch has moved. The job goes back to the
  // queue with its old comparison in place, which lets comparison_action see whether the base
  // changed as well.
  if (!json_equal(nested_member(pull_request, "base", "sha"), nested_member(job, "comparison", "targetSha"))) {
    Json change = Json::object();
    change["state"] = job_state::kQueued;
    change["nextAt"] = 0;
    change["reason"] = "Target branch changed; verifying the comparison before publication.";
    update_job(store, id, change, std::nullopt);
    co_return;
  }

  const auto pull_number = static_cast<std::uint64_t>(std::max<std::int64_t>(number, 0));
  const std::vector<Json> reviews = co_await state->github->list_pull_reviews(repo, pull_number, token);
  const std::optional<std::int64_t> bot = configured_bot_id(state->config);
  // The review an earlier attempt already posted for this job, if any.
  const Json* existing = nullptr;
  Json earlier = Json::array();
  // Markers are recognised only for a known bot id; without one, no earlier review is collected.
  if (bot) {
    for (const Json& review : reviews) {
      const std::optional<Json> marker = bot_review_marker(review, *bot);
      if (!marker) continue;
      if (json_equal(json_member(*marker, "job"), json_member(job, "id"))) {
        // Points into `reviews`, which must therefore stay alive and unchanged until the link is
        // read. The first match wins.
        if (existing == nullptr) existing = &review;
      } else {
        earlier.push_back(review);
      }
    }
  }
  Json previous = get_record(store, kFindingsKind, key).value_or(Json::array());
  // A stored value of another type is treated like a missing one, since the code below iterates
  // and appends.
  if (!previous.is_array()) previous = Json::array();

  // Declared outside the block because `existing` may point to it after the block ends.
  Json posted;
  if (existing == nullptr) {
    // The last look before the step that cannot be taken back, as the job may have been paused or
    // cancelled while the reviews were listed. It is skipped for a review already posted, whose
    // records still have to be stored.
    if (!still_publishing(store, id)) co_return;
    const std::string body = render_review_body(job, previous, earlier);
    const Json* patch = json_find(job, "patch");
    const Json comments = build_review_comments(json_member(job, "report"),
                                                patch != nullptr && patch->is_string() ? patch->get<std::string>() : "",
                                                previous);
    posted = co_await state->github->create_review(repo, pull_number, token, body, json_str_field(job, "head"),
                                                   comments);
    existing = &posted;
  }
  const Json url = json_member(*existing, "html_url");

  // Moves `previous` away, so the body and the comments that read it have to be built earlier. On
  // a retry the same findings land on their own ids, so nothing is doubled.
  const Json findings = merged_findings(std::move(previous), json_member(job, "report"), url);
  const Json& comparison = json_member(job, "comparison");
  Json completed = Json::object();
  completed["job"] = json_member(job, "id");
  completed["reviewUrl"] = url;
  completed["comparison"] = comparison;
  // One transaction stores the findings and the completed record together, so a failure does not
  // leave one without the other.
  store.with_lock([&](Connection& connection) {
    run_transaction(connection, [&](Connection& c) {
      // A record its reader passes over stays as it is; the review is
      // published all the same.
      if (!record_passed_over(c, kFindingsKind, key)) put_record(c, kFindingsKind, key, findings);
      // The same id that comparison_action looks up to skip a comparison already reviewed.
      const std::string completed_id = key + ":" + comparison_key(comparison);
      if (!record_passed_over(c, kCompletedKind, completed_id)) put_record(c, kCompletedKind, completed_id, completed);
    });
  });

  // The job is closed last: if storing the records fails, it is still publishing and gets retried.
  // It is read again here because its state may have changed while the review was being posted.
  const std::optional<Json> current = get_record(store, kJobsKind, id);
  if (!current) throw Error("Publication record disappeared");
  update_job(store, id, closing_patch(*current, url), std::nullopt);
}

// A job that fails is put off and the pass goes on with the next; only a failing store ends the
// pass early.
boost::asio::awaitable<void> run_publication_stage(std::shared_ptr<ServiceState> state) {
  Store& store = *state->store;
  std::vector<Json> jobs;
  try {
    // Only "publishing" jobs can be due; the index finds them without
    // reading every job on every pass.
    jobs = store.with_lock([](Connection& connection) { return select_jobs_in_state(connection, job_state::kPublishing); });
  } catch (...) {
    print_service_notice("Service task deferred: ", std::current_exception());
    co_return;
  }
  for (const Json& job : jobs) {
    // The clock is read for each job, as publishing the ones before it may have taken a while.
    if (!due_for_publication(job, state->clock())) continue;
    std::exception_ptr failure;
    try {
      // Thrown inside the try, so an incomplete record is put off like any other failure and does
      // not stop the pass.
      if (!has_value_member(job, "comparison") || !has_value_member(job, "report") ||
          !has_value_member(job, "settings")) {
        throw Error("Incomplete publication record");
      }
      co_await publish_job(state, job);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) continue;
    Json change = Json::object();
    // The state is left alone: the job stays publishing, and publishAt alone holds it back.
    change["publishAt"] = retry_due(state->clock(), failure);
    change["reason"] = kRetryReason;
    try {
      update_job(store, json_str_field(job, "id"), change, std::nullopt);
    } catch (...) {
      print_service_notice("Service task deferred: ", std::current_exception());
      // The new publishAt was not stored, so the job is still due on the next pass.
      co_return;
    }
    print_service_notice("Publication deferred: ", failure);
  }
}

}  // namespace tarv
