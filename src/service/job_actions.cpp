/*
 * Carries out what a worker reports about a job it has leased. handle_job_action reads the job
 * once, answers cancel when the worker, the lease or the reviewing state no longer matches, and
 * otherwise picks the step by the action's name. That read is only a snapshot, so updates to the
 * job hand the lease on to be checked again, which matters most after a wait on GitHub. A
 * comparison has to be stored before a report is accepted, and the accepted report moves the job
 * on to publication.
 */
#include "service/job_actions.hpp"

#include "github/github_api.hpp"
#include "report/final_report.hpp"
#include "service/admission.hpp"
#include "service/bot_reviews.hpp"
#include "service/records.hpp"
#include "service/service_request.hpp"
#include "service/service_state.hpp"
#include "service/worker_failures.hpp"
#include "store/job_lease.hpp"
#include "store/record_fields.hpp"
#include "store/record_rows.hpp"
#include "store/store.hpp"
#include "util/bounded_read.hpp"
#include "util/error.hpp"
#include "util/unicode.hpp"

namespace tarv {

namespace {

// Also the answer when a job is superseded or its lease is lost during a comparison, not only when
// the first ownership check fails.
const Json kCancel = Json{{"cancel", true}};
const Json kOk = Json{{"ok", true}};

// A job's report and patch come in one request body, its settings from
// another (a repository's) or from the configuration: well below the bound
// past which the store passes a record over.
static_assert(2 * kWebhookBodyLimit + kStateFileLimit <= kRecordValueMaxBytes / 2);

// Upper-case hex digits fail. Empty text passes, so both callers check the length themselves.
bool all_of_chars(const std::string& text, bool dash_allowed) {
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (!hex && !(dash_allowed && c == '-')) return false;
  }
  return true;
}

// The first `max` characters of valid UTF-8 text.
std::string leading_scalars(const std::string& text, std::size_t max) {
  // Each call moves pos past one whole character, so the cut cannot fall inside a multi-byte one:
  // with max 2, "aéb" stops at byte 3 and gives "aé". Text shorter than max comes back whole.
  std::size_t pos = 0;
  for (std::size_t count = 0; count < max && pos < text.size(); ++count) next_scalar(text, pos);
  return text.substr(0, pos);
}

// The job already owned by the caller under the request's lease, or none.
struct OwnedJob {
  // The job as it stood when it was read; changes made by others since then do not show here.
  Json job;
  std::string lease;
};

// Malformed input throws, while a job that is gone or no longer the caller's gives nullopt, which
// handle_job_action turns into a cancel answer.
std::optional<OwnedJob> owned_job(Store& store, const Json& worker, const Json& body) {
  const Json* id = json_find(body, "id");
  if (id == nullptr || !id->is_string()) throw Error("Invalid job ID");
  const Json* lease = json_find(body, "lease");
  if (lease == nullptr || !lease->is_string()) throw Error("Invalid lease");
  std::optional<Json> job = get_record(store, kJobsKind, id->get_ref<const std::string&>());
  if (!job) return std::nullopt;
  if (!json_equal(json_member(*job, "worker"), json_member(worker, "id"))) return std::nullopt;
  if (json_str_field(*job, "lease") != lease->get_ref<const std::string&>()) return std::nullopt;
  // While a job is publishing, its worker gets no further than this even with the right lease, so
  // a report sent twice is answered with cancel the second time.
  if (!text_member_is(*job, "state", job_state::kReviewing)) return std::nullopt;
  return OwnedJob{std::move(*job), lease->get<std::string>()};
}

Json report_action(Store& store, const OwnedJob& owned, const Json& body) {
  // Publication needs the comparison to check the target branch and to name its completed record,
  // and it rejects a job without one.
  if (!has_value_member(owned.job, "comparison")) {
    throw Error("Comparison must be verified before a report is accepted");
  }
  Json report = validate_final_report(json_member(body, "report"));
  // A patch that is missing or not text is stored as empty text; the report is not refused for it.
  const Json* patch = json_find(body, "patch");
  std::string text = patch != nullptr && patch->is_string()
                         ? leading_scalars(patch->get<std::string>(), kReportPatchMaxChars)
                         : std::string();
  // The report, the patch and the new state travel in one change, so that the publication pass
  // does not find a publishing job whose report is still to come.
  Json change = Json::object();
  change["report"] = std::move(report);
  change["patch"] = std::move(text);
  change["state"] = job_state::kPublishing;
  change["reason"] = nullptr;
  update_job(store, json_str_field(owned.job, "id"), change, owned.lease);
  return kOk;
}

// The review link of an earlier publication of this comparison: the service's
// own record, else (for automatic jobs, with a known bot) the bot's review on
// GitHub. Null inside the optional when the found review has no link.
struct JobCompletion {
  bool found = false;
  Json url;
};

// Answers cancel when the job is replaced or its lease is lost, skip when an automatic job's
// comparison already has a review, and ok once the comparison is stored. `owned` and `body` are
// references used after waits, so the caller must keep both alive until this ends.
boost::asio::awaitable<Json> comparison_action(std::shared_ptr<ServiceState> state, const OwnedJob& owned,
                                               const Json& body) {
  Store& store = *state->store;
  const Json& job = owned.job;
  const std::string id = json_str_field(job, "id");
  const Json* sent = json_find(body, "comparison");
  if (sent == nullptr || !sent->is_object()) throw Error("Expected an object");
  // Head and target must repeat what the job already holds. Base and targetSha are new from the
  // worker, so only their form is checked here.
  if (!json_equal(json_member(*sent, "head"), json_member(job, "head")) ||
      !json_equal(json_member(*sent, "target"), json_member(job, "target")) ||
      !is_commit_sha(json_member(*sent, "base")) || !is_commit_sha(json_member(*sent, "targetSha"))) {
    throw Error("Invalid comparison");
  }
  // Copying the four members by name keeps anything else the worker sent out of the stored record.
  Json comparison = Json::object();
  for (const char* member : {"head", "target", "base", "targetSha"}) comparison[member] = json_member(*sent, member);

  // A job that was requeued may already hold a comparison. The key leaves out targetSha, so a
  // target branch that moved while the base stayed the same goes on below; a different base ends
  // this job and starts a fresh one.
  const Json* earlier = json_find(job, "comparison");
  if (earlier != nullptr && !earlier->is_null() && comparison_key(*earlier) != comparison_key(comparison)) {
    // GitHub is read before the job is touched, so that a failed read leaves
    // the pull request with its job.
    const std::int64_t number = json_i64_field(job, "number");
    Json repo = get_enrolled_repo(store, json_str_field(job, "repo"));
    if (number < 1) throw Error("Invalid pull request number");
    const Json pull_request = (co_await fetch_current_pull_request(*state->github, repo, number)).first;
    // The leased write comes before the admission, so ownership is proved again after the wait and
    // the old job is closed before its successor is asked for.
    update_job(store, id, Json{{"state", job_state::kSuperseded}}, owned.lease);
    admit_fetched_pull_request(*state, repo, Json{{"restart", true}}, number, pull_request);
    co_return kCancel;
  }

  const bool manual = json_true_field(job, "manual");
  JobCompletion completion;
  // Must be built exactly as publish_job builds it, or finished reviews are not found: key "k",
  // head "h", target "main" and base "b" give "k:h:main:b".
  const std::string completed_id = json_str_field(job, "key") + ":" + comparison_key(comparison);
  if (const std::optional<Json> record = get_record(store, kCompletedKind, completed_id)) {
    completion = {true, json_member(*record, "reviewUrl")};
  } else if (const std::optional<std::int64_t> bot = configured_bot_id(state->config); bot && !manual) {
    // Covers a review that reached GitHub although its completed record was not stored, since
    // publish_job posts first and records afterwards.
    const Json repo = get_enrolled_repo(store, json_str_field(job, "repo"));
    const std::string token = co_await state->github->create_publish_token(repo);
    const std::int64_t number = json_i64_field(job, "number");
    // A negative number would turn into a huge one in the unsigned cast, so it is raised to 0
    // first.
    const std::vector<Json> reviews =
        co_await state->github->list_pull_reviews(repo, static_cast<std::uint64_t>(std::max<std::int64_t>(number, 0)), token);
    for (const Json& review : reviews) {
      const std::optional<Json> marker = bot_review_marker(review, *bot);
      if (!marker) continue;
      // The same three members as in comparison_key, so both ways of finding an earlier review
      // agree on what counts as the same comparison.
      if (json_equal(json_member(*marker, "head"), comparison["head"]) &&
          json_equal(json_member(*marker, "base"), comparison["base"]) &&
          json_equal(json_member(*marker, "target"), comparison["target"])) {
        completion = {true, json_member(review, "html_url")};
        break;
      }
    }
    // The job may have changed hands while GitHub was being read; without this check a completion
    // or comparison would be attempted for a worker that lost it.
    if (!check_job_lease(store, id, owned.lease, job_state::kReviewing)) co_return kCancel;
  }

  // A manual job is reviewed again even when a review exists. An automatic one is completed here
  // without a report and takes over the earlier link.
  if (completion.found && !manual) {
    Json change = Json::object();
    change["state"] = job_state::kCompleted;
    change["comparison"] = std::move(comparison);
    change["reviewUrl"] = std::move(completion.url);
    change["reason"] = nullptr;
    update_job(store, id, change, owned.lease);
    co_return Json{{"skip", true}};
  }
  // Both members may be absent, but a null counts as a wrong type. Checking before the write
  // leaves the job untouched on failure.
  for (const char* member : {"guidanceFingerprint", "guidanceTargetSha"}) {
    const Json* value = json_find(body, member);
    if (value != nullptr && !value->is_string()) throw Error(std::string("Invalid ") + member);
  }
  record_job_comparison(store, id, owned.lease, comparison, body);
  co_return kOk;
}

}  // namespace

bool is_valid_session_id(const Json& value) {
  return value.is_string() && value.get_ref<const std::string&>().size() == 36 &&
         all_of_chars(value.get_ref<const std::string&>(), true);
}

bool is_commit_sha(const Json& value) {
  // Anything but text gives false rather than an exception, so a member can be passed in
  // unchecked.
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return text.size() >= 40 && text.size() <= 64 && all_of_chars(text, false);
}

// The result is part of the ids of stored completed records, so a change to its order or separator
// would cut off the records already written.
std::string comparison_key(const Json& comparison) {
  return json_str_field(comparison, "head") + ":" + json_str_field(comparison, "target") + ":" +
         json_str_field(comparison, "base");
}

// Reads the job anew and checks it under the same lock and transaction as the write, so no other
// change can slip in between. Returns the updated job.
Json record_job_comparison(Store& store, std::string_view job_id, const std::string& lease, const Json& comparison,
                           const Json& body) {
  return store.with_lock([&](Connection& connection) {
    return run_transaction(connection, [&](Connection& c) {
      std::optional<Json> stored = select_record(c, kJobsKind, job_id);
      if (!stored) throw Error("Review ownership lost");
      Json& job = *stored;
      // An empty lease is checked too: every leased write proves ownership.
      if (!text_member_is(job, "lease", lease) || !text_member_is(job, "state", job_state::kReviewing)) {
        throw Error("Review ownership lost");
      }
      if (!job.is_object()) throw Error("Invalid job");
      json_set(job, "comparison", comparison);
      if (const Json* target_sha = json_find(body, "guidanceTargetSha")) {
        json_set(job, "guidanceTargetSha", *target_sha);
      } else {
        // Without a guidance commit from the worker, the target commit of the comparison stands in
        // for it.
        json_set(job, "guidanceTargetSha", json_member(comparison, "targetSha"));
      }
      if (const Json* fingerprint = json_find(body, "guidanceFingerprint")) {
        json_set(job, "guidanceFingerprint", *fingerprint);
      } else {
        // A fingerprint left from an earlier comparison must not pass for one that belongs to this
        // comparison.
        json_remove_member(job, "guidanceFingerprint");
      }
      json_set(job, "updatedAt", connection_now(c));
      put_record(c, kJobsKind, job_id, job);
      // `job` is a reference, so a plain return would copy the whole record.
      return std::move(job);
    });
  });
}

// The arguments are taken by value so that they live in the coroutine itself across its waits.
boost::asio::awaitable<Json> handle_job_action(std::shared_ptr<ServiceState> state, Json worker,
                                               std::string action, Json body) {
  Store& store = *state->store;
  const std::optional<OwnedJob> owned = owned_job(store, worker, body);
  if (!owned) co_return kCancel;
  const std::string id = json_str_field(owned->job, "id");
  if (action == "session") {
    const Json& session = json_member(body, "session");
    if (!is_valid_session_id(session)) throw Error("Invalid session identifier");
    update_job(store, id, Json{{"session", session}}, owned->lease);
    co_return kOk;
  }
  if (action == "heartbeat") {
    // The change is empty; the call is there for the leased write itself, which must succeed
    // before the worker is told to go on.
    update_job(store, id, Json::object(), owned->lease);
    co_return Json{{"cancel", false}};
  }
  if (action == "progress") {
    // Unlike a heartbeat, progress sets the retry count back to zero.
    update_job(store, id, Json{{"retries", 0}}, owned->lease);
    co_return kOk;
  }
  // Awaited in place, which keeps `owned` and `body` alive for the references that
  // comparison_action holds.
  if (action == "comparison") co_return co_await comparison_action(state, *owned, body);
  if (action == "report") co_return report_action(store, *owned, body);
  if (action == "failed") co_return co_await handle_failed_action(state, owned->job, owned->lease, body);
  // Reached only by a caller that owns the job; others get cancel even for an unknown action.
  throw Error("Unknown worker action");
}

}  // namespace tarv
