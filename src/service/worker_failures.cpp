/*
 * Decides what becomes of a job whose worker reports a failure. The handler first keeps a session
 * id the worker sent, then branches on the failure kind: a superseded review is checked against
 * GitHub and may be queued anew, a transient failure with a session and retries left is scheduled
 * for later, and the rest pause with a fixed sentence. Updates to the reported job carry the
 * caller's lease. The cooldown is one stored number shared by all jobs, so it is changed inside a
 * transaction under the store lock.
 */
#include "service/worker_failures.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include <fmt/format.h>

#include "service/admission.hpp"
#include "service/event_processing.hpp"
#include "service/job_actions.hpp"
#include "service/records.hpp"
#include "service/service_state.hpp"
#include "store/job_lease.hpp"
#include "store/store.hpp"
#include "util/error.hpp"
#include "util/failure_kinds.hpp"
#include "util/job_states.hpp"
#include "util/time.hpp"

namespace tarv {

namespace {

constexpr std::string_view kInterrupted = "Review interrupted. Resume saved work or explicitly restart.";
constexpr std::string_view kRestartRequired = "Restart required: no usable saved provider session.";

// The order of the tests matters: a named kind keeps its own sentence even when no session is
// saved, and the session is looked at only for the kinds that remain, such as a transient failure.
std::string fixed_reason(const std::string& kind, bool has_session) {
  if (kind == failure_kind::kAuth) {
    return "Codex subscription login needs attention on the worker. Then resume this review.";
  }
  if (kind == failure_kind::kQuota) return "Subscription usage is unavailable. Resume when quota is available.";
  if (kind == failure_kind::kConfig) {
    return "The configured model or reasoning level is unavailable. Check Tarv settings on the worker.";
  }
  if (kind == failure_kind::kOutput) {
    return "Codex did not return a valid completed report. Resume the saved session to correct it.";
  }
  if (kind == failure_kind::kCodexNotFound) {
    return "Codex was not found on the worker. Put it on the worker's PATH or set worker.codex to its absolute path, "
           "then restart this review.";
  }
  if (kind == failure_kind::kLinkedReviewDirectory) {
    return "The worker reaches this review's directory through a symbolic link inside its Tarv home, which Codex "
           "refuses. Replace the link with a directory on the worker, then restart this review.";
  }
  if (kind == failure_kind::kRestart || !has_session) return std::string(kRestartRequired);
  return std::string(kInterrupted);
}

// The worker is told to cancel on both return paths; they differ in whether the job and its
// replacement are written.
boost::asio::awaitable<Json> supersede(std::shared_ptr<ServiceState> state, const Json& job, const std::string& lease) {
  Store& store = *state->store;
  const std::string id = json_str_field(job, "id");
  Json repo = get_enrolled_repo(store, json_str_field(job, "repo"));
  const Json pull_request =
      (co_await fetch_current_pull_request(*state->github, repo, json_i64_field(job, "number"))).first;
  // The enrolment is read again because other work can run while the coroutine waits for GitHub,
  // and the first copy may be stale by now.
  repo = get_enrolled_repo(store, json_str_field(job, "repo"));
  // The lease may also have been lost during that wait. Nothing is written then, so a job that has
  // moved on is left as it is.
  if (!check_job_lease(store, id, lease, job_state::kReviewing)) co_return Json{{"cancel", true}};
  update_job(store, id, Json{{"state", job_state::kSuperseded}}, lease);
  if (pull_request_eligible(repo, pull_request)) {
    const Json replacement = locked_upsert_pr_job(*state, repo, pull_request);
    // Head commit and base branch are compared with those of the old job. If either differs, the
    // replacement keeps the time the upsert gave it.
    if (json_equal(nested_member(pull_request, "head", "sha"), json_member(job, "head")) &&
        json_equal(nested_member(pull_request, "base", "ref"), json_member(job, "target"))) {
      // Nothing moved: the same comparison is not leased again at once.
      update_job(store, json_str_field(replacement, "id"),
                 Json{{"nextAt", add_ms(state->clock(), kReplacementDelayMs)}}, std::nullopt);
    }
  }
  co_return Json{{"cancel", true}};
}

}  // namespace

// In progressive mode, attempt 3 with a retry-after of 45000 has a base of 30000, so the result
// lies between 45000 and 45499. A missing or unusable `delayMs` leaves the fixed 5000.
std::uint64_t retry_delay_ms(const Json& retry, std::uint64_t attempt, std::uint64_t retry_after) {
  std::uint64_t base = kFixedRetryDelayMs;
  const Json* mode = json_find(retry, "mode");
  if (mode != nullptr && mode->is_string() && *mode == "progressive") {
    // Attempt 0 is treated as 1, so the subtraction cannot wrap. Attempts above 6 stay on the last
    // entry, 300000.
    const std::uint64_t index = std::min<std::uint64_t>(std::max<std::uint64_t>(attempt, 1) - 1, 5);
    base = kProgressiveRetryDelaysMs[index];
  } else if (const Json* delay = json_find(retry, "delayMs")) {
    if (json_is_non_negative_integer(*delay)) {
      base = delay->get<std::uint64_t>();
    } else if (delay->is_number_float()) {
      const double value = delay->get<double>();
      // A whole number written as a float, such as 7000.0, is accepted. The upper bound is 2^64,
      // because converting a float outside the target's range is undefined behaviour.
      if (std::isfinite(value) && value >= 0 && std::floor(value) == value && value < 18446744073709551616.0) {
        base = static_cast<std::uint64_t>(value);
      }
    }
  }
  // One generator for each thread, so concurrent callers need no lock.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<std::uint64_t> jitter(0, kRetryJitterMaxMs);
  const std::uint64_t larger = std::max(base, retry_after);
  const std::uint64_t extra = jitter(generator);
  // The sum is tested by subtraction, which cannot overflow; a delay too large to represent
  // becomes the maximum instead of wrapping to a short one.
  return larger > std::numeric_limits<std::uint64_t>::max() - extra ? std::numeric_limits<std::uint64_t>::max()
                                                                     : larger + extra;
}

void set_cooldown(Store& store, std::int64_t until) {
  store.with_lock([&](Connection& connection) {
    run_transaction(connection, [&](Connection& c) {
      // Reading, comparing and writing share one transaction, so two failures arriving together
      // cannot replace a later time with an earlier one. A missing or unfitting stored value
      // counts as 0.
      const std::optional<Json> current = select_record(c, kStateKind, kCooldownStateId);
      const std::int64_t now_set = current ? json_fitting_i64(&*current).value_or(0) : 0;
      put_record(c, kStateKind, kCooldownStateId, Json(std::max(now_set, until)));
    });
  });
}

boost::asio::awaitable<Json> handle_failed_action(std::shared_ptr<ServiceState> state, Json job, std::string lease,
                                                  Json body) {
  Store& store = *state->store;
  const std::string id = json_str_field(job, "id");
  const Json& sent_session = json_member(body, "session");
  // Saved before the kind is examined, so a failure that pauses the job also keeps the session for
  // a later resume. A session already on the job is not replaced, and `job` is reassigned so that
  // `has_session` below sees the new value.
  if (!has_value_member(job, "session") && is_valid_session_id(sent_session)) {
    job = update_job(store, id, Json{{"session", sent_session}}, lease);
  }
  const Json* settings = json_find(job, "settings");
  if (settings == nullptr || settings->is_null()) throw Error("Review settings are missing from the active job");
  // A missing or non-string kind is handled as transient.
  const Json* kind_value = json_find(body, "kind");
  const std::string kind = kind_value != nullptr && kind_value->is_string() ? kind_value->get<std::string>()
                                                                            : std::string(failure_kind::kTransient);
  if (kind == failure_kind::kSuperseded) co_return co_await supersede(state, job, lease);

  const std::int64_t retries = json_i64_field(job, "retries");
  // The counter stops at its maximum, since signed overflow is undefined.
  const std::int64_t attempt = retries == std::numeric_limits<std::int64_t>::max() ? retries : retries + 1;
  const bool has_session = has_value_member(job, "session");
  const Json& retry = json_member(*settings, "retry");
  const std::int64_t count = json_i64_field(retry, "count");

  std::string_view next_state = job_state::kPaused;
  std::int64_t next_at = 0;
  std::string reason = fixed_reason(kind, has_session);
  // With a count of 3, a job with 2 retries makes attempt 3 and is scheduled; with 3 retries it
  // makes attempt 4 and stays paused.
  if (kind == failure_kind::kTransient && has_session && attempt <= count) {
    // Clamping to zero comes before the unsigned cast below, which would turn a negative value
    // into a huge delay.
    const std::int64_t retry_after = std::clamp<std::int64_t>(json_i64_field(body, "retryAfter"), 0, kMaxRetryAfterMs);
    next_at = add_ms(state->clock(), retry_delay_ms(retry, static_cast<std::uint64_t>(attempt),
                                                            static_cast<std::uint64_t>(retry_after)));
    reason = fmt::format("Provider interrupted; retry {}/{} is scheduled.", attempt, count);
    // The cooldown gets the same time as this job's `nextAt`, so the service as a whole backs off
    // with it.
    set_cooldown(store, next_at);
    next_state = job_state::kRetrying;
  }
  Json change = Json::object();
  change["state"] = next_state;
  change["reason"] = std::move(reason);
  // The attempt is counted even when the job pauses, so a resumed job does not regain its retries
  // from this update.
  change["retries"] = attempt;
  change["nextAt"] = next_at;
  update_job(store, id, change, lease);
  co_return Json{{"ok", true}};
}

}  // namespace tarv
