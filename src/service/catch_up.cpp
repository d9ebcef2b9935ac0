/*
 * Reconciles the jobs of one repository with a single list of open pull requests, under that
 * repository's lock. It first cancels unfinished jobs whose pull request has gone or is no longer
 * eligible, then collects the eligible ones without a current job, and only then enqueues them,
 * since whether they are held depends on how many there are. Cancelling and collecting both go by
 * the record read after GitHub answered. The start-up task runs the same path and turns a failure
 * into a notice.
 */
#include "service/catch_up.hpp"

#include <algorithm>
#include <vector>

#include "async/give_way.hpp"
#include "github/github_api.hpp"
#include "service/admission.hpp"
#include "service/queue_control.hpp"
#include "service/records.hpp"
#include "service/service_notices.hpp"
#include "service/service_state.hpp"
#include "service/sliced_read.hpp"
#include "store/job_lease.hpp"
#include "store/job_reads.hpp"
#include "store/job_upsert.hpp"
#include "store/store.hpp"

namespace tarv {

namespace {

// Makes the repository's lock on first use and hands out shared ownership. The standard mutex
// guards only the map and is released on return; the AsyncMutex is the one held across the GitHub
// calls.
std::shared_ptr<AsyncMutex> catch_up_lock(ServiceState& state, const std::string& name) {
  std::lock_guard hold(state.catch_up_locks_mutex);
  auto& lock = state.catch_up_locks[name];
  if (!lock) lock = std::make_shared<AsyncMutex>();
  return lock;
}

const Json& sub_member(const Json& value, std::string_view outer, std::string_view inner) {
  return json_member(json_member(value, outer), inner);
}

// A job of the same head and target that is still to run, or that reviewed
// the same comparison already.
bool is_current_job(const Json& job, const std::string& name, const Json& pull_request) {
  if (!job_in_repo(job, name) || !json_equal(json_member(job, "number"), json_member(pull_request, "number"))) {
    return false;
  }
  if (!json_equal(json_member(job, "head"), sub_member(pull_request, "head", "sha")) ||
      !json_equal(json_member(job, "target"), sub_member(pull_request, "base", "ref"))) {
    return false;
  }
  const std::string state = json_str_field(job, "state");
  if (is_unfinished_job_state(state)) return true;
  // A completed review counts only for the base commit it compared: once the target branch moves
  // from A to B, a job completed against A no longer matches, while an unfinished one still does.
  return state == job_state::kCompleted &&
         json_equal(sub_member(job, "comparison", "targetSha"), sub_member(pull_request, "base", "sha"));
}

// Whether the key's jobs hold a current one: its unfinished jobs through
// their index, then its completed ones newest first, a bounded window of its
// history at a time, so a long history of superseded jobs never holds the
// store (or the service thread) long.
boost::asio::awaitable<bool> has_current_job(Store& store, const std::string& key, const std::string& name,
                                             const Json& pull_request, GiveWay& give_way) {
  constexpr std::size_t kWindow = 256;
  for (const StoredJob& job :
       store.with_lock([&](Connection& connection) { return select_unfinished_jobs_of_key(connection, key); })) {
    if (is_current_job(job.value, name, pull_request)) co_return true;
  }
  JobReadCursor cursor;
  bool found = false;
  co_await read_in_slices(
      store, give_way, [&] { return !found && !cursor.done; },
      [&](Connection& connection, SliceEnd end) {
        return select_key_jobs_in_state(connection, key, job_state::kCompleted, cursor, kWindow, end);
      },
      [&](const std::vector<StoredJob>& batch) {
        // The loop condition stops after the first batch that holds a match, so a later batch
        // never resets this to false.
        found = std::any_of(batch.begin(), batch.end(),
                            [&](const StoredJob& job) { return is_current_job(job.value, name, pull_request); });
      });
  co_return found;
}

bool is_excluded(const Json& repo, const Json& number) {
  const Json* excluded = json_find(repo, "excluded");
  if (excluded == nullptr || !excluded->is_array()) return false;
  for (const Json& entry : *excluded) {
    if (json_equal(entry, number)) return true;
  }
  return false;
}

}  // namespace

boost::asio::awaitable<Json> catch_up_repository(std::shared_ptr<ServiceState> state, std::string name,
                                                 bool include_backlog) {
  auto lock = catch_up_lock(*state, name);
  // Held until the coroutine ends, across the waits on GitHub too, so a second catch-up of this
  // repository starts from what the first one stored.
  AsyncMutexGuard guard = co_await lock->lock();
  Store& store = *state->store;

  Json repo = get_enrolled_repo(store, name);
  std::string token = co_await state->github->create_publish_token(repo);
  std::vector<Json> open = co_await state->github->list_open_pull_requests(repo, token);
  // GitHub took its time: decide on the record as it is now.
  repo = get_enrolled_repo(store, name);
  // Nothing suspends between the second read of the record and this write, so no other coroutine
  // on this thread can change it in between. Emptying the list before the filtering below lets the
  // backlog through in this same run.
  if (include_backlog) {
    json_set(repo, "excluded", Json::array());
    store.with_lock([&](Connection& connection) { put_repo_record(connection, repo); });
  }

  // The repository's unfinished jobs whose pull request is no longer open
  // and eligible, through their index.
  co_await for_each_unfinished_job(store, name, [&](const Json& job) {
    if (!job_in_repo(job, name) || !is_unfinished_job_state(json_str_field(job, "state"))) return;
    const std::int64_t number = json_i64_field(job, "number");
    const Json* pull_request = nullptr;
    for (const Json& candidate : open) {
      if (json_i64_field(candidate, "number") == number) {
        pull_request = &candidate;
        break;
      }
    }
    if (pull_request != nullptr && pull_request_eligible(repo, *pull_request)) return;
    Json patch = Json::object();
    patch["state"] = job_state::kCancelled;
    patch["autoRecover"] = false;
    patch["reason"] = ineligibility_reason(repo, pull_request);
    // The job may have finished since it was read, so the patch carries a condition on its state.
    patch_job_if(store, json_str_field(job, "id"), patch, job_is_unfinished);
  });

  // Each open pull request's own jobs only.
  std::vector<const Json*> candidates;
  GiveWay give_way;
  for (const Json& pull_request : open) {
    if (!pull_request_eligible(repo, pull_request)) continue;
    if (is_excluded(repo, json_member(pull_request, "number"))) continue;
    const std::optional<std::int64_t> number = json_fitting_i64(json_find(pull_request, "number"));
    // Without a positive number there is no key to look up, and the pull request counts as having
    // no current job. The test also has to precede the cast, which would turn -1 into a huge
    // unsigned value.
    const bool current =
        number && *number > 0 &&
        co_await has_current_job(store, job_key(name, static_cast<std::uint64_t>(*number)), name, pull_request, give_way);
    // Points into `open`, which must stay unchanged until the enqueue loop has run.
    if (!current) candidates.push_back(&pull_request);
    co_await give_way.when_due();
  }

  const std::int64_t threshold = json_i64_field(json_member(state->config, "catchUp"), "threshold");
  const auto count = static_cast<std::int64_t>(candidates.size());
  // All or none are held: with a threshold of 10, ten candidates are queued, but eleven are all
  // held.
  const bool held = count > threshold;
  const Json options = Json{{"held", held}};
  for (const Json* pull_request : candidates) {
    store.with_lock([&](Connection& connection) { upsert_pr_job(connection, repo, *pull_request, options); });
  }
  Json result = Json::object();
  result["queued"] = held ? 0 : count;
  result["held"] = held ? count : 0;
  co_return result;
}

boost::asio::awaitable<void> run_catch_up_task(std::shared_ptr<ServiceState> state, Json repo) {
  std::exception_ptr failure;
  try {
    // Only the name is taken from `repo`, as the record is read afresh under the lock.
    co_await catch_up_repository(state, json_str_field(repo, "name"), false);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) print_service_notice("Catch-up deferred: ", failure);
}

}  // namespace tarv
