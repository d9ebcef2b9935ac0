#include "store/job_lease.hpp"

#include <array>

#include "store/job_state_sql.hpp"
#include "store/record_fields.hpp"
#include "store/sqlite.hpp"
#include "util/error.hpp"
#include "util/ids.hpp"
#include "util/job_states.hpp"

namespace tarv {

const std::string kClaimNextJobSql =
    "SELECT value FROM records WHERE kind='jobs'\n"
    "                AND json_extract(value,'$.worker')=? AND json_extract(value,'$.state') IN " +
    sql_state_list(std::array{job_state::kQueued, job_state::kRetrying}) + "\n"
    "                AND COALESCE(json_extract(value,'$.nextAt'),0)<=?\n"
    "                AND json_extract(value,'$.id') NOT IN (SELECT value FROM json_each(?))\n"
    "                AND json_extract(value,'$.key') NOT IN (SELECT value FROM json_each(?))\n"
    "                ORDER BY COALESCE(json_extract(value,'$.priority'),0) DESC,rowid LIMIT 1";

namespace {
std::string json_text_array(const std::vector<std::string>& items) {
  Json array = Json::array();
  for (const auto& item : items) array.push_back(item);
  return compact_json(array);
}
}  // namespace

std::optional<Json> claim_next_job(Connection& connection, std::string_view worker_id,
                                   const std::vector<std::string>& exclude_ids,
                                   const std::vector<std::string>& exclude_keys) {
  return run_transaction(connection, [&](Connection& c) -> std::optional<Json> {
    const std::int64_t now = c.now();
    auto stmt = c.prepare(kClaimNextJobSql);
    stmt.bind_all(worker_id, now, json_text_array(exclude_ids), json_text_array(exclude_keys));
    if (!stmt.step()) return std::nullopt;
    Json job = parse_json(stmt.column_text(0));
    json_set(job, "state", job_state::kReviewing);
    json_set(job, "lease", random_hex_id());
    const Json* started = json_find(job, "startedAt");
    if (started == nullptr || started->is_null()) json_set(job, "startedAt", now);
    json_set(job, "updatedAt", now);
    put_record(c, "jobs", required_str_field(job, "id"), job);
    return job;
  });
}

std::int64_t count_reviewing_jobs(Connection& connection, std::string_view worker_id) {
  auto stmt = connection.prepare(
      "SELECT count(*) FROM records INDEXED BY jobs_worker_state WHERE kind='jobs' AND json_extract(value,'$.worker')=? "
      "AND json_extract(value,'$.state')=" + sql_state(job_state::kReviewing));
  stmt.bind_all(worker_id);
  stmt.step();
  return stmt.column_int64(0);
}

std::vector<std::string> select_active_job_keys(Connection& connection, std::string_view worker_id,
                                                const std::vector<std::string>& ids) {
  std::vector<std::string> keys;
  if (ids.empty()) return keys;
  auto stmt = connection.prepare(
      "SELECT CASE WHEN json_type(value,'$.key')='text' THEN json_extract(value,'$.key') ELSE '' END "
      "FROM records INDEXED BY jobs_worker_state WHERE kind='jobs' AND json_extract(value,'$.worker')=? "
      "AND json_extract(value,'$.id') IN (SELECT value FROM json_each(?)) ORDER BY rowid");
  stmt.bind_all(worker_id, json_text_array(ids));
  while (stmt.step()) keys.push_back(stmt.column_text(0));
  return keys;
}

std::vector<Json> select_recoverable_jobs(Connection& connection, std::string_view worker_id) {
  std::vector<Json> jobs;
  auto stmt = connection.prepare(
      "SELECT value FROM records INDEXED BY jobs_worker_state WHERE kind='jobs' AND json_extract(value,'$.worker')=? "
      "AND json_extract(value,'$.state')=" + sql_state(job_state::kPaused) +
      " AND json_type(value,'$.autoRecover')='true' ORDER BY rowid");
  stmt.bind_all(worker_id);
  while (stmt.step()) jobs.push_back(parse_json(stmt.column_text(0)));
  return jobs;
}

Json update_leased_job(Connection& connection, std::string_view job_id, const Json& patch,
                       const std::optional<std::string>& lease) {
  return run_transaction(connection, [&](Connection& c) {
    auto stored = select_record(c, "jobs", job_id);
    if (!stored) throw Error("Review ownership lost");
    Json& job = *stored;
    if (lease && !(text_member_is(job, "lease", *lease) && text_member_is(job, "state", job_state::kReviewing))) {
      throw Error("Review ownership lost");
    }
    if (!job.is_object()) throw Error("Invalid persisted job");
    if (!patch.is_object()) throw Error("Invalid job patch");
    for (auto it = patch.begin(); it != patch.end(); ++it) json_set(job, it.key(), it.value());
    json_set(job, "updatedAt", c.now());
    put_record(c, "jobs", job_id, job);
    return std::move(job);
  });
}

Json update_job(Store& store, std::string_view job_id, const Json& patch,
                const std::optional<std::string>& lease) {
  return store.with_lock([&](Connection& c) { return update_leased_job(c, job_id, patch, lease); });
}

}  // namespace tarv
