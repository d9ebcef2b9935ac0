/*
 * Carries out the operator's actions on the review queue, by changing stored jobs or by handing
 * the request on to admission, catch-up or pruning. The actions that need no pull request are
 * settled first; the others share one check of repository and number. Jobs are listed in one step
 * and written in a later one, so pausing and releasing test each job again under the store lock
 * just before the write. Resuming admits the job first and then adds the requested model or effort
 * to it.
 */
#include "service/queue_control.hpp"

#include <charconv>
#include <limits>
#include <string>

#include "async/give_way.hpp"
#include "config/review_settings.hpp"
#include "service/admission.hpp"
#include "service/catch_up.hpp"
#include "service/records.hpp"
#include "service/service_loop.hpp"
#include "service/service_state.hpp"
#include "service/sliced_read.hpp"
#include "store/job_lease.hpp"
#include "store/job_reads.hpp"
#include "store/store.hpp"
#include "util/error.hpp"
#include "util/repo_path.hpp"

namespace tarv {

namespace {

// An unknown name is not rejected by handle_queue_action: it would run on to admission just as
// "review" does. Keep this list and the branches there in step.
constexpr std::string_view kQueueActions[] = {"pause",   "resume", "review",  "restart", "release",
                                              "catch-up", "drain", "undrain", "cleanup"};

// Lists the jobs of the pull request under one hold of the lock, then patches them one by one,
// each under its own. The answer is the same when no job matched.
Json pause_pull_request(ServiceState& state, const std::string& name, std::int64_t number) {
  Json patch = Json::object();
  patch["state"] = job_state::kPaused;
  patch["autoRecover"] = false;
  patch["reason"] = "Paused by the operator";
  const std::vector<StoredJob> jobs = state.store->with_lock([&](Connection& connection) {
    return select_unfinished_jobs_of_key(connection, job_key(name, static_cast<std::uint64_t>(number)));
  });
  for (const StoredJob& stored : jobs) {
    const Json& job = stored.value;
    // The key is a text made from name and number, so the job's own fields are compared as well
    // before it is paused.
    if (!job_in_repo(job, name) || json_i64_field(job, "number") != number || !job_is_unfinished(job)) continue;
    // A job that finished after the listing fails the same test here and keeps its state.
    patch_job_if(*state.store, json_str_field(job, "id"), patch, job_is_unfinished);
  }
  return Json{{"paused", true}};
}

// A held job qualifies at once. A paused one qualifies when it has not started, or when it left a
// session or a report: with startedAt 0 it passes, with startedAt 1700000000000 and both others
// null it does not.
bool has_saved_work(const std::optional<Json>& job) {
  if (!job) return false;
  const std::string state = json_str_field(*job, "state");
  if (state == job_state::kHeld) return true;
  if (state != job_state::kPaused) return false;
  const Json& started = json_member(*job, "startedAt");
  // Unsigned is asked first because is_number_integer is true for unsigned values too, and one
  // above 2^63 - 1 would not fit the signed read. A missing, null or fractional startedAt counts
  // as not started.
  const bool started_positive = started.is_number_unsigned()  ? started.get<std::uint64_t>() > 0
                                : started.is_number_integer() ? started.get<std::int64_t>() > 0
                                                              : false;
  const Json* session = json_find(*job, "session");
  const Json* report = json_find(*job, "report");
  return !started_positive || (session != nullptr && !session->is_null()) || (report != nullptr && !report->is_null());
}

// `overlay`'s top-level members laid over the configuration's worker object.
Json config_with_worker_overlay(const Json& config, const Json& overlay) {
  // Works on a copy, so the service's shared configuration stays as it is.
  Json changed = config;
  Json worker = json_member(changed, "worker");
  if (!worker.is_object()) worker = Json::object();
  // An overlay that is not an object, such as the null of a worker without defaults, changes
  // nothing.
  if (overlay.is_object()) {
    for (auto it = overlay.begin(); it != overlay.end(); ++it) json_set(worker, it.key(), it.value());
  }
  json_set(changed, "worker", std::move(worker));
  return changed;
}

// The settings a resume gives the job: its own (or what the lease would give
// it) with the request's model and effort.
Json resumed_settings(ServiceState& state, const Json& repo, const Json& job, const Json& body) {
  Json base;
  // A null `settings` is treated like a missing one, and the settings are then worked out afresh.
  if (const Json* own = json_find(job, "settings"); own != nullptr && !own->is_null()) {
    base = *own;
  } else {
    auto worker = get_record(*state.store, kWorkersKind, json_str_field(repo, "worker"));
    const Json defaults = worker ? json_member(*worker, "defaults") : Json();
    // The worker's defaults go over the configuration before the repository is merged in. Without
    // a worker record the defaults are null and the configuration stands alone.
    base = review_settings_of(merge_review_settings(config_with_worker_overlay(state.config, defaults), repo));
  }
  Json settings = Json::object();
  // Members outside these five are dropped, and one the base lacks stays absent instead of
  // becoming null.
  for (const char* key : {"model", "effort", "subagents", "retry", "timeoutMs"}) {
    if (const Json* value = json_find(base, key)) settings[key] = *value;
  }
  // The request is laid on last: a base of model A and effort low with a body of effort high gives
  // model A and effort high.
  for (const char* key : {"model", "effort"}) {
    if (const Json* value = json_find(body, key)) json_set(settings, key, *value);
  }
  // The merged result is dropped and the short object is returned. A throw from this call ends the
  // resume before admission, with no job changed.
  merge_review_settings(config_with_worker_overlay(state.config, settings));
  return settings;
}

// The order matters: saved work is checked and the new settings are built before admission, so a
// failure in either leaves the queue untouched.
boost::asio::awaitable<Json> resume(std::shared_ptr<ServiceState> state, Json repo, std::int64_t number,
                                    Json body) {
  const std::string name = json_str_field(repo, "name");
  const std::optional<Json> newest = find_job_by_key(*state->store, job_key(name, static_cast<std::uint64_t>(number)));
  if (!has_saved_work(newest)) throw Error("No paused review with saved work to resume");
  std::optional<Json> settings;
  if (json_find(body, "model") || json_find(body, "effort")) settings = resumed_settings(*state, repo, *newest, body);

  Json request = Json{{"manual", true}, {"restart", false}};
  Json admitted = co_await admit_pr_request(state, repo, std::move(request), number);
  const Json* id = json_find(admitted, "id");
  // Without new settings there is nothing to add, and without an id there is no job to patch, so
  // admission's answer goes back as it came.
  if (!settings || id == nullptr) co_return admitted;
  // The history so far is kept and one entry is appended; a value that is not an array is replaced
  // by a new list.
  Json changes = json_member(admitted, "settingsChanges");
  if (!changes.is_array()) changes = Json::array();
  Json change = Json::object();
  change["model"] = json_member(*settings, "model");
  change["effort"] = json_member(*settings, "effort");
  change["at"] = state->clock();
  changes.push_back(std::move(change));
  Json patch = Json::object();
  // Moved from here, after model and effort were read for the history entry above.
  patch["settings"] = std::move(*settings);
  patch["settingsChanges"] = std::move(changes);
  co_return update_job(*state->store, json_str_field(admitted, "id"), patch, std::nullopt);
}

// Without a `repo` the name stays empty and held jobs of every repository are released.
boost::asio::awaitable<Json> release_held(std::shared_ptr<ServiceState> state, Json body) {
  std::optional<std::string> name;
  if (const Json* repo = json_find(body, "repo")) name = parse_repo_full_name(repo->get<std::string>());
  const Json patch = Json{{"state", job_state::kQueued}};
  // Used twice: on the job as listed, and inside patch_job_if on the job as stored at the write.
  auto held = [](const Json& job) { return json_str_field(job, "state") == job_state::kHeld; };
  std::int64_t released = 0;
  co_await for_each_unfinished_job(*state->store, name.value_or(""), [&](const Json& job) {
    if (!held(job) || (name && !job_in_repo(job, *name))) return;
    // Counts applied patches, not listed jobs: if three held jobs are listed and one changes
    // before its turn, the answer is 2.
    if (patch_job_if(*state->store, json_str_field(job, "id"), patch, held)) ++released;
  });
  co_return Json{{"released", released}};
}

boost::asio::awaitable<Json> catch_up(std::shared_ptr<ServiceState> state, Json body) {
  std::vector<Json> repos;
  if (json_find(body, "repo")) {
    repos.push_back(get_enrolled_repo(*state->store, json_str_field(body, "repo")));
  } else {
    repos = list_records(*state->store, kReposKind);
  }
  const bool include_backlog = json_true_field(body, "includeBacklog");
  Json answer = Json::object();
  // One repository after another.
  for (const Json& repo : repos) {
    const std::string name = json_str_field(repo, "name");
    Json result = co_await catch_up_repository(state, name, include_backlog);
    answer[name] = std::move(result);
  }
  co_return answer;
}

// Whether `text` is decimal digits with an optional leading "+", giving the
// value when it fits in a signed 64-bit integer.
std::optional<std::int64_t> digit_string_value(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // from_chars would accept a leading minus, so "-5" has to be refused here. A second "+" fails
  // here too.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // "9223372036854775808", one above the largest value, ends here as out of range.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::int64_t parse_pull_request_number(const Json& body) {
  const Json& number = json_member(body, "number");
  std::optional<std::int64_t> value;
  if (number.is_number_integer()) {
    // The upper bound is what makes the cast to a signed number lossless.
    auto bounded = json_uint_in_range(number, 1, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    if (bounded) value = static_cast<std::int64_t>(*bounded);
  } else if (number.is_string()) {
    value = digit_string_value(number.get_ref<const std::string&>());
  }
  // The string "0" passes the digit test and is refused here, as are a missing number and a
  // fraction such as 4.5.
  if (!value || *value < 1) throw Error("Invalid pull request number");
  return *value;
}

bool job_is_unfinished(const Json& job) { return is_unfinished_job_state(json_str_field(job, "state")); }

bool patch_job_if(Store& store, const std::string& id, const Json& patch,
                  const std::function<bool(const Json&)>& still) {
  // Reading, testing and writing share one hold of the lock, so no other holder can change the job
  // in between. A job deleted since the listing gives false.
  return store.with_lock([&](Connection& connection) {
    auto job = select_record(connection, kJobsKind, id);
    if (!job || !still(*job)) return false;
    update_leased_job(connection, id, patch, std::nullopt);
    return true;
  });
}

// `repo` and `fn` are taken by value because the coroutine outlives the call expression and its
// lambdas refer to them. `fn` gets jobs as they were read, so a caller that writes must test
// again, as release_held does.
boost::asio::awaitable<void> for_each_unfinished_job(Store& store, std::string repo,
                                                     std::function<void(const Json&)> fn) {
  constexpr std::size_t kBatch = 256;
  GiveWay give_way;
  // Carries the position from one batch to the next; reading goes on until it is marked done.
  JobReadCursor cursor;
  co_await read_in_slices(
      store, give_way, [&] { return !cursor.done; },
      [&](Connection& connection, SliceEnd end) {
        return select_unfinished_jobs(connection, repo, cursor, kBatch, end);
      },
      [&](const std::vector<StoredJob>& batch) {
        for (const StoredJob& job : batch) fn(job.value);
      });
}

bool is_queue_action(std::string_view action) {
  for (std::string_view known : kQueueActions) {
    if (action == known) return true;
  }
  return false;
}

boost::asio::awaitable<Json> handle_queue_action(std::shared_ptr<ServiceState> state, std::string action,
                                                 Json body) {
  Store& store = *state->store;
  if (action == "release") co_return co_await release_held(state, std::move(body));
  if (action == "catch-up") co_return co_await catch_up(state, std::move(body));
  if (action == "drain") {
    store.with_lock([](Connection& connection) { put_record(connection, kStateKind, kDrainStateId, true); });
    co_return Json{{"draining", true}};
  }
  if (action == "undrain") {
    // Undrain deletes the record instead of storing false.
    store.with_lock([](Connection& connection) { delete_record(connection, kStateKind, kDrainStateId); });
    co_return Json{{"draining", false}};
  }
  if (action == "cleanup") {
    const std::int64_t days = json_i64_field(state->config, "retentionDays");
    // The same pruning as the Retention pass, but without its condition that an app is connected.
    // A shutdown can end it between batches, and the answer is still given.
    co_await prune_in_batches(store, days, state->shutdown);
    co_return Json{{"cleaned", true}};
  }

  // The pull-request actions: the repository first, then the number.
  if (const Json* repo = json_find(body, "repo"); repo == nullptr || !repo->is_string()) {
    throw Error("Invalid repository");
  }
  Json repo = get_enrolled_repo(store, json_str_field(body, "repo"));
  const std::int64_t number = parse_pull_request_number(body);
  if (action == "pause") co_return pause_pull_request(*state, json_str_field(repo, "name"), number);
  if (action == "resume") co_return co_await resume(state, std::move(repo), number, std::move(body));
  // Review and restart differ in this flag alone.
  Json request = Json{{"manual", true}, {"restart", action == "restart"}};
  co_return co_await admit_pr_request(state, std::move(repo), std::move(request), number);
}

}  // namespace tarv
