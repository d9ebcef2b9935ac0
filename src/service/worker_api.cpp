#include "service/worker_api.hpp"

#include <algorithm>
#include <limits>

#include "async/give_way.hpp"
#include "config/review_settings.hpp"
#include "github/github_api.hpp"
#include "service/admission.hpp"
#include "service/job_actions.hpp"
#include "service/records.hpp"
#include "service/service_state.hpp"
#include "service/sliced_read.hpp"
#include "store/job_lease.hpp"
#include "store/job_reads.hpp"
#include "store/record_fields.hpp"
#include "store/store.hpp"
#include "util/error.hpp"
#include "util/ids.hpp"
#include "util/job_states.hpp"
#include "util/time.hpp"

namespace tarv {

namespace {

// How long after the maintenance answer the worker's sweep may take its
// cut-off: jobs created this long after the service's cut-off are named too.
constexpr std::int64_t kMaintenanceSweepMarginMs = 3'600'000;

constexpr const char* kDefaultMembers[] = {"model", "effort", "subagents", "retry", "timeoutMs", "concurrency"};

// The defaults a worker sends, checked against the configuration's rules
// before they replace the saved ones.
void save_defaults(const Json& config, Json& worker, const Json& defaults) {
  if (!defaults.is_object()) throw Error("Expected an object");
  Json copy = json_member(config, "worker");
  if (copy.is_null()) copy = Json::object();
  for (const char* member : kDefaultMembers) {
    if (const Json* value = json_find(defaults, member)) {
      if (copy.is_object()) json_set(copy, member, *value);
    }
  }
  const Json merged = merge_review_settings(merge_object_fields(config, Json{{"worker", copy}}));
  Json saved = review_settings_of(merged);
  saved["concurrency"] = json_member(merged, "concurrency");
  json_set(worker, "defaults", std::move(saved));
}

Json ping_answer(const Json& worker) { return Json{{"ok", true}, {"id", json_member(worker, "id")}}; }

// One entry of the maintenance answer, in terms every worker build reads:
// its state one of the nine the service writes, a number for `updatedAt` and
// a session id or null. Unfinished is all a worker needs of a job in another
// state (its files stay), and `updatedAt` matters only for a finished job,
// whose index gives it a number. None for an id that cannot name local files.
std::optional<Json> maintenance_entry(const Json& id, const Json& state, const Json& updated, const Json& session) {
  if (!id.is_string() || !is_job_id(id.get_ref<const std::string&>())) return std::nullopt;
  Json entry = Json::object();
  entry["id"] = id;
  const bool known = state.is_string() && is_known_job_state(state.get_ref<const std::string&>());
  entry["state"] = known ? state : Json(job_state::kPaused);
  entry["updatedAt"] = updated.is_number() ? updated : Json(0);
  const bool session_id = session.is_string() && is_lower_session_id(session.get_ref<const std::string&>());
  entry["session"] = session_id ? session : Json(nullptr);
  return entry;
}

// What a worker's maintenance reads of its own jobs: the jobs, the rows the
// store passes over (as unfinished), and whether the walks of those created
// early stopped short.
struct WorkerJobsRead {
  std::vector<StoredJob> jobs;
  std::vector<PassedOverJob> passed_over;
  bool cut_short = false;
};

constexpr std::size_t kMaintenanceBatch = 256;

// Every unfinished job of the worker, whatever its state.
boost::asio::awaitable<void> read_unfinished_jobs(Store& store, const std::string& worker_id, GiveWay& give_way,
                                                  WorkerJobsRead& read) {
  JobReadCursor cursor;
  co_await read_in_slices(
      store, give_way, [&] { return !cursor.done; },
      [&](Connection& c, SliceEnd end) {
        return select_worker_unfinished_jobs(c, worker_id, cursor, kMaintenanceBatch, read.passed_over, end);
      },
      append_to(read.jobs));
}

// The newest kMaintenanceFinishedJobLimit of the worker's jobs finished since
// `since`.
boost::asio::awaitable<void> read_newest_finished_jobs(Store& store, const std::string& worker_id, std::int64_t since,
                                                       GiveWay& give_way, WorkerJobsRead& read) {
  const std::size_t before = read.jobs.size();
  auto finished = [&] { return read.jobs.size() - before; };
  JobReadCursor cursor;
  co_await read_in_slices(
      store, give_way, [&] { return !cursor.done && finished() < kMaintenanceFinishedJobLimit; },
      [&](Connection& c, SliceEnd end) {
        const std::size_t limit = std::min(kMaintenanceBatch, kMaintenanceFinishedJobLimit - finished());
        return select_worker_final_jobs(c, worker_id, WorkerFinalRange{.since = since}, cursor, limit,
                                        read.passed_over, end);
      },
      append_to(read.jobs));
}

// The worker's jobs finished since the retention cut-off `cut` and created
// by the cut-off and the margin: the long-lived ones, and the others, which
// finished at most kLongLivedJobMs after their creation. The two walks share
// one budget of rows; what it leaves unread cuts the answer short.
boost::asio::awaitable<void> read_jobs_created_early(Store& store, const std::string& worker_id, std::int64_t cut,
                                                     GiveWay& give_way, WorkerJobsRead& read) {
  const std::int64_t latest_created_at = cut + kMaintenanceSweepMarginMs;
  const WorkerFinalRange created_early[] = {{.since = cut, .long_lived = true},
                                            {.since = cut, .until = latest_created_at + kLongLivedJobMs}};
  std::size_t walked = 0;
  for (const WorkerFinalRange& range : created_early) {
    JobReadCursor cursor;
    co_await read_in_slices(
        store, give_way, [&] { return !cursor.done && walked < kMaintenanceFinishedJobLimit; },
        [&](Connection& c, SliceEnd end) {
          const std::size_t limit = std::min(kMaintenanceBatch, kMaintenanceFinishedJobLimit - walked);
          const std::size_t refused_before = read.passed_over.size();
          auto batch = select_worker_final_jobs(c, worker_id, range, cursor, limit, read.passed_over, end);
          // The rows looked at: a batch may end with its slice of time.
          walked += batch.size() + (read.passed_over.size() - refused_before);
          return batch;
        },
        [&](std::vector<StoredJob> batch) {
          for (StoredJob& job : batch) {
            const Json& created = json_member(job.value, "createdAt");
            if (!created.is_number() || created.get<double>() <= static_cast<double>(latest_created_at)) {
              read.jobs.push_back(std::move(job));
            }
          }
        });
    read.cut_short = read.cut_short || !cursor.done;
  }
}

using MaintenanceEntries = std::vector<std::pair<std::int64_t, Json>>;

// The entry of each job read and of each row passed over, with its rowid.
// Each job is let go once its entry is made, giving way as it goes: tens of
// thousands are no single slice of work.
boost::asio::awaitable<MaintenanceEntries> entries_of(WorkerJobsRead& read, GiveWay& give_way) {
  MaintenanceEntries entries;
  entries.reserve(read.jobs.size() + read.passed_over.size());
  for (StoredJob& job : read.jobs) {
    const Json& value = job.value;
    if (auto entry = maintenance_entry(json_member(value, "id"), json_member(value, "state"),
                                       json_member(value, "updatedAt"), json_member(value, "session"))) {
      entries.emplace_back(job.rowid, std::move(*entry));
    }
    job.value = Json();
    co_await give_way.when_due();
  }
  for (const PassedOverJob& row : read.passed_over) {
    if (auto entry = maintenance_entry(Json(row.id), Json(), Json(), Json())) {
      entries.emplace_back(row.rowid, std::move(*entry));
    }
  }
  co_return entries;
}

// In stored order, one entry a row: a row read twice keeps the copy read
// first (the unfinished one).
void keep_first_entry_of_each_row(MaintenanceEntries& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  entries.erase(std::unique(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
                entries.end());
}

// The entries as the answer's array of jobs, giving way as it goes.
boost::asio::awaitable<Json> entries_array(MaintenanceEntries& entries, GiveWay& give_way) {
  Json array = Json::array();
  for (auto& entry : entries) {
    array.push_back(std::move(entry.second));
    co_await give_way.when_due();
  }
  co_return array;
}

// The worker's jobs whose local files it keeps or removes: every unfinished
// one whatever its state, every row of its that the store passes over (as
// unfinished), the newest of those finished within twice the retention
// period (whose sessions the worker forgets now), and every one finished
// since the retention cut-off that was created before it or within the margin
// after it. The worker takes the files of a job the answer does not name as
// those of one finished when they were last written, which is sound: such a
// job finished before the cut-off (expired), or was created after the cut-off
// and the margin, so its files, written after that and timed by the worker's
// own clock like its sweep, look newer than the cut-off of a sweep run within
// the margin. When the reads of those created early were cut short, the
// answer says `cutShort` and the worker sweeps no job it does not name. Only
// the worker's own rows are read, through indexes that start with the worker,
// at most kMaintenanceFinishedJobLimit rows for the newest and as many for
// those created early: never the whole history.
boost::asio::awaitable<Json> maintenance_answer(std::shared_ptr<ServiceState> state, Json worker) {
  Store& store = *state->store;
  const Json& id = json_member(worker, "id");
  GiveWay give_way(kAnswerSlice);
  WorkerJobsRead read;
  if (id.is_string()) {
    const std::string worker_id = id.get<std::string>();
    // Unfinished first: a job that finishes meanwhile is then read as finished.
    co_await read_unfinished_jobs(store, worker_id, give_way, read);
    const std::int64_t now = state->clock();
    co_await read_newest_finished_jobs(store, worker_id, retention_start(state->config, now, 2), give_way, read);
    co_await read_jobs_created_early(store, worker_id, retention_start(state->config, now, 1), give_way, read);
  }

  MaintenanceEntries entries = co_await entries_of(read, give_way);
  co_await give_way.when_due();
  keep_first_entry_of_each_row(entries);
  co_await give_way.when_due();
  Json jobs = co_await entries_array(entries, give_way);
  co_return Json{{"jobs", std::move(jobs)},
                 {"retentionDays", json_member(state->config, "retentionDays")},
                 {"cutShort", read.cut_short}};
}

// Saved sessions of jobs paused while the worker was away.
void restore_sessions(ServiceState& state, const Json& worker, const Json& body) {
  const Json* sessions = json_find(body, "sessions");
  if (sessions == nullptr || !sessions->is_object()) return;
  for (auto it = sessions->begin(); it != sessions->end(); ++it) {
    const std::optional<Json> job = get_record(*state.store, kJobsKind, it.key());
    if (!job) continue;
    if (!json_equal(json_member(*job, "worker"), json_member(worker, "id"))) continue;
    if (has_value_member(*job, "session") || !json_true_field(*job, "autoRecover")) continue;
    if (json_str_field(*job, "state") != job_state::kPaused) continue;
    if (!is_valid_session_id(it.value())) continue;
    update_job(*state.store, it.key(), Json{{"session", it.value()}}, std::nullopt);
  }
}

std::vector<std::string> active_ids(const Json& body) {
  std::vector<std::string> ids;
  const Json* active = json_find(body, "active");
  if (active == nullptr || !active->is_array()) return ids;
  for (const Json& id : *active) {
    if (!id.is_string()) throw Error("Invalid string");
    ids.push_back(id.get<std::string>());
  }
  return ids;
}

// Jobs paused while their worker was away that it no longer runs: back to
// the queue when there is saved work, else left for the operator.
void reconcile_paused_jobs(ServiceState& state, const Json& worker, const std::vector<std::string>& active) {
  // Only this worker's recoverable jobs are read: listing every stored job
  // (reports included) on each lease poll would stall the service.
  const std::vector<Json> paused = state.store->with_lock(
      [&](Connection& connection) { return select_recoverable_jobs(connection, json_str_field(worker, "id")); });
  for (const Json& job : paused) {
    const Json* id = json_find(job, "id");
    const std::string id_text = id != nullptr && id->is_string() ? id->get<std::string>() : std::string();
    if (std::find(active.begin(), active.end(), id_text) != active.end()) continue;
    Json patch = Json::object();
    if (has_value_member(job, "session") || has_value_member(job, "report")) {
      patch = Json{{"state", job_state::kQueued}, {"autoRecover", false}, {"reason", nullptr}};
    } else {
      patch = Json{{"state", job_state::kPaused},
                   {"autoRecover", false},
                   {"reason", "Restart required: no saved provider session"}};
    }
    update_job(*state.store, id_text, patch, std::nullopt);
  }
}

// The settings a job is reviewed with: those of its first dispatch, or the
// worker's saved defaults under the repository's overrides.
Json dispatch_settings(const ServiceState& state, const Json& worker, const Json& job, const Json& repo) {
  const Json* stored = json_find(job, "settings");
  if (stored != nullptr && !stored->is_null()) return review_settings_of(*stored);
  const Json worker_defaults = merge_object_fields(json_member(state.config, "worker"), json_member(worker, "defaults"));
  return review_settings_of(
      merge_review_settings(merge_object_fields(state.config, Json{{"worker", worker_defaults}}), repo));
}

boost::asio::awaitable<Json> hand_out(std::shared_ptr<ServiceState> state, const Json& worker, const Json& job) {
  Store& store = *state->store;
  const std::string id = json_str_field(job, "id");
  const std::string lease = json_str_field(job, "lease");
  Json repo = get_enrolled_repo(store, json_str_field(job, "repo"));
  Json pull_request = (co_await fetch_current_pull_request(*state->github, repo, json_i64_field(job, "number"))).first;
  std::string token = co_await state->github->create_read_token(repo);
  // The job may have been paused, restarted or superseded while GitHub answered.
  if (!check_job_lease(store, id, lease, job_state::kReviewing)) co_return nullptr;
  repo = get_enrolled_repo(store, json_str_field(job, "repo"));

  const bool eligible = pull_request_eligible(repo, pull_request);
  const bool same = json_equal(nested_member(pull_request, "head", "sha"), json_member(job, "head")) &&
                    json_equal(nested_member(pull_request, "base", "ref"), json_member(job, "target")) &&
                    json_equal(json_member(repo, "worker"), json_member(job, "worker"));
  if (!eligible || !same) {
    update_job(store, id, Json{{"state", job_state::kSuperseded}}, lease);
    if (eligible) locked_upsert_pr_job(*state, repo, pull_request);
    co_return nullptr;
  }
  Json settings = dispatch_settings(*state, worker, job, repo);
  update_job(store, id, Json{{"settings", settings}, {"author", nested_member(pull_request, "user", "login")}}, lease);
  Json answer = Json::object();
  answer["job"] = merge_object_fields(job, Json{{"settings", std::move(settings)}});
  answer["pr"] = std::move(pull_request);
  answer["token"] = std::move(token);
  answer["repo"] = std::move(repo);
  co_return answer;
}

boost::asio::awaitable<Json> next_job(std::shared_ptr<ServiceState> state, const Json& worker, const Json& body) {
  restore_sessions(*state, worker, body);
  const std::vector<std::string> active = active_ids(body);
  if (const Json* list = json_find(body, "active"); list != nullptr && list->is_array()) {
    reconcile_paused_jobs(*state, worker, active);
  }
  const std::optional<Json> job = lease_next_job(*state->store, worker, state->config, active);
  if (!job) co_return nullptr;

  std::exception_ptr failure;
  try {
    co_return co_await hand_out(state, worker, *job);
  } catch (...) {
    failure = std::current_exception();
  }
  // A job still leased goes back to the queue; the worker gets the failure
  // (with GitHub's status when GitHub failed).
  const std::string id = json_str_field(*job, "id");
  const std::string lease = json_str_field(*job, "lease");
  if (check_job_lease(*state->store, id, lease, job_state::kReviewing)) {
    const std::int64_t due = add_ms(state->clock(), kDispatchRetryDelayMs);
    update_job(*state->store, id,
               Json{{"state", job_state::kQueued}, {"nextAt", due}, {"reason", "GitHub connection failed; dispatch will retry."}},
               lease);
  }
  std::rethrow_exception(failure);
}

}  // namespace

Json merge_object_fields(Json target, const Json& fields) {
  if (!target.is_object() || !fields.is_object()) return target;
  for (auto it = fields.begin(); it != fields.end(); ++it) json_set(target, it.key(), it.value());
  return target;
}

std::optional<Json> lease_next_job(Store& store, const Json& worker, const Json& config,
                                   const std::vector<std::string>& active) {
  const std::string worker_id = json_str_field(worker, "id");
  return store.with_lock([&](Connection& connection) -> std::optional<Json> {
    const std::optional<Json> drain = select_record(connection, kStateKind, kDrainStateId);
    if (drain && drain->is_boolean() && drain->get<bool>()) return std::nullopt;
    const std::optional<Json> cooldown = select_record(connection, kStateKind, kCooldownStateId);
    if (cooldown && connection_now(connection) < json_fitting_i64(&*cooldown).value_or(0)) return std::nullopt;

    std::optional<std::int64_t> limit = json_fitting_i64(json_find(json_member(worker, "defaults"), "concurrency"));
    if (!limit) limit = json_fitting_i64(json_find(json_member(config, "worker"), "concurrency"));
    if (count_reviewing_jobs(connection, worker_id) >= limit.value_or(0)) return std::nullopt;

    const std::vector<std::string> keys = select_active_job_keys(connection, worker_id, active);
    return claim_next_job(connection, worker_id, active, keys);
  });
}

boost::asio::awaitable<Json> handle_worker_action(std::shared_ptr<ServiceState> state, Json worker,
                                                  std::string action, Json body) {
  if (!body.is_object()) throw Error("Expected an object");
  if (!worker.is_object()) worker = Json::object();
  json_set(worker, "lastSeen", state->clock());
  if (action == "next") {
    if (const Json* defaults = json_find(body, "defaults")) save_defaults(state->config, worker, *defaults);
  }
  state->store->with_lock(
      [&](Connection& connection) { put_record(connection, kWorkersKind, json_str_field(worker, "id"), worker); });

  if (action == "maintenance") co_return co_await maintenance_answer(state, std::move(worker));
  if (action == "ping") co_return ping_answer(worker);
  if (action == "next") co_return co_await next_job(state, worker, body);
  co_return co_await handle_job_action(state, std::move(worker), std::move(action), std::move(body));
}

}  // namespace tarv
