/*
 * Gives a worker its next job and guards later writes to it with a lease. A claim moves a queued
 * or retrying job to reviewing under a fresh random lease, and an update that names a lease passes
 * only while the stored job still has that lease and that state. Both read and write inside one
 * transaction, so no other writer can come between the check and the write. The remaining queries
 * count or list a worker's jobs without changing them.
 */
#include "store/job_lease.hpp"

#include <array>

#include "store/job_rows.hpp"
#include "store/job_state_sql.hpp"
#include "store/record_rows.hpp"
#include "store/record_fields.hpp"
#include "store/sqlite.hpp"
#include "util/error.hpp"
#include "util/ids.hpp"
#include "util/job_states.hpp"

namespace tarv {

// The rows in the order of the claim; each is read by its rowid, so that the
// sort holds rowids rather than values. A row over the bound is matched
// without its value being read, at priority 0, for the reader to pass over.
const std::string kClaimNextJobSql =
    "SELECT rowid FROM records WHERE kind='jobs'\n"
    "                AND json_extract(value,'$.worker')=? AND json_extract(value,'$.state') IN " +
    sql_state_list(std::array{job_state::kQueued, job_state::kRetrying}) + "\n"
    "                AND (" + record_oversized_sql() + " OR (COALESCE(json_extract(value,'$.nextAt'),0)<=?\n"
    "                AND json_extract(value,'$.id') NOT IN (SELECT value FROM json_each(?))\n"
    "                AND json_extract(value,'$.key') NOT IN (SELECT value FROM json_each(?))))\n"
    "                ORDER BY CASE WHEN " + record_oversized_sql() +
    " THEN 0 ELSE COALESCE(json_extract(value,'$.priority'),0) END DESC,rowid";

namespace {
// Lets a list of any length be bound as one parameter for json_each, so the SQL text stays fixed.
// An empty list becomes "[]", and NOT IN over it excludes nothing.
std::string json_text_array(const std::vector<std::string>& items) {
  Json array = Json::array();
  for (const auto& item : items) array.push_back(item);
  return compact_json(array);
}
}  // namespace

// Higher priority goes first and the lower rowid breaks ties: priority 5 at row 9, 5 at row 3 and
// 1 at row 2 are tried as 3, 9, 2. A job without `nextAt` is due at once.
std::optional<Json> claim_next_job(Connection& connection, std::string_view worker_id,
                                   const std::vector<std::string>& exclude_ids,
                                   const std::vector<std::string>& exclude_keys) {
  return run_transaction(connection, [&](Connection& c) -> std::optional<Json> {
    const std::int64_t now = c.now();
    std::optional<Json> found;
    {  // the walk's statement ends before the job is written
      // SQLite may match a row that the reader refuses (it stays, so every
      // claim meets it): the next one in the same order is the best readable
      // job, and the one walk reads each row once.
      static const std::string row_sql =
          "SELECT rowid, " + record_value_column() + ", id FROM records WHERE rowid=?";
      auto ordered = c.prepare(kClaimNextJobSql);
      ordered.bind_all(worker_id, now, json_text_array(exclude_ids), json_text_array(exclude_keys));
      // Stops at the first row that read_job_row accepts. If none is, the claim returns none and
      // writes nothing.
      while (!found && ordered.step()) {
        auto row = c.prepare(row_sql);
        row.bind_all(ordered.column_int64(0));
        if (row.step()) found = read_job_row(c, row);
      }
    }
    if (!found) return std::nullopt;
    Json& job = *found;
    json_set(job, "state", job_state::kReviewing);
    // Renewed at each claim, so an update that still carries the lease of an earlier claim is
    // refused.
    json_set(job, "lease", random_hex_id());
    const Json* started = json_find(job, "startedAt");
    // A retried job keeps the start time of its first claim.
    if (started == nullptr || started->is_null()) json_set(job, "startedAt", now);
    json_set(job, "updatedAt", now);
    put_record(c, "jobs", required_str_field(job, "id"), job);
    return found;
  });
}

// Each match goes through read_job_row, so a row it refuses adds 0 to the count.
std::int64_t count_reviewing_jobs(Connection& connection, std::string_view worker_id) {
  auto stmt = connection.prepare(
      "SELECT " + job_summary_columns() + " FROM records INDEXED BY jobs_worker_state WHERE "
      "kind='jobs' AND json_extract(value,'$.worker')=? AND json_extract(value,'$.state')=" +
      sql_state(job_state::kReviewing));
  stmt.bind_all(worker_id);
  std::int64_t count = 0;
  while (stmt.step()) count += read_job_row(connection, stmt).has_value();
  return count;
}

// The result follows rowid order, not the order of `ids`, and ids without a matching row leave no
// gap, so the two lists cannot be paired by position. Two jobs with the same key give it twice.
// The state is not tested: the caller's ids decide what is active.
std::vector<std::string> select_active_job_keys(Connection& connection, std::string_view worker_id,
                                                const std::vector<std::string>& ids) {
  std::vector<std::string> keys;
  if (ids.empty()) return keys;
  auto stmt = connection.prepare(
      "SELECT CASE WHEN json_type(value,'$.key')='text' THEN json_extract(value,'$.key') ELSE '' END "
      "FROM records INDEXED BY jobs_worker_state WHERE kind='jobs' AND json_extract(value,'$.worker')=? "
      "AND NOT " + record_oversized_sql() + " AND json_extract(value,'$.id') IN (SELECT value FROM json_each(?)) "
      "ORDER BY rowid");
  stmt.bind_all(worker_id, json_text_array(ids));
  while (stmt.step()) keys.push_back(stmt.column_text(0));
  return keys;
}

// Only a JSON true in `autoRecover` matches, not 1 or "true". An oversized row is matched without
// that test and left to read_job_row.
std::vector<Json> select_recoverable_jobs(Connection& connection, std::string_view worker_id) {
  std::vector<Json> jobs;
  auto stmt = connection.prepare(
      "SELECT rowid, " + record_value_column() + ", id FROM records INDEXED BY jobs_worker_state WHERE kind='jobs' AND "
      "json_extract(value,'$.worker')=? AND json_extract(value,'$.state')=" + sql_state(job_state::kPaused) +
      " AND (" + record_oversized_sql() + " OR json_type(value,'$.autoRecover')='true') ORDER BY rowid");
  stmt.bind_all(worker_id);
  while (stmt.step()) {
    if (auto job = read_job_row(connection, stmt)) jobs.push_back(std::move(*job));
  }
  return jobs;
}

// With a lease this is the holder's write and must prove ownership; without one the job is changed
// whatever its state. A job id that has no row throws in both cases.
Json update_leased_job(Connection& connection, std::string_view job_id, const Json& patch,
                       const std::optional<std::string>& lease) {
  return run_transaction(connection, [&](Connection& c) {
    static const std::string sql =
        "SELECT rowid, " + record_value_column() + ", id FROM records WHERE kind='jobs' AND id=?";
    auto row = c.prepare(sql);
    row.bind_all(job_id);
    if (!row.step()) throw Error("Review ownership lost");
    std::optional<Json> stored = read_job_row(c, row);
    if (!stored) {
      // Kept as it is: the service's own sweeps go on past it.
      if (!lease) return Json();
      throw Error("Review ownership lost");
    }
    Json& job = *stored;
    // The lease alone is not enough: a job that was paused but still carries it is refused as
    // well.
    if (lease && !(text_member_is(job, "lease", *lease) && text_member_is(job, "state", job_state::kReviewing))) {
      throw Error("Review ownership lost");
    }
    if (!patch.is_object()) throw Error("Invalid job patch");
    // The patch works on top-level members and may change `state` or `lease` themselves, after
    // which the old holder's next update fails.
    for (auto it = patch.begin(); it != patch.end(); ++it) json_set(job, it.key(), it.value());
    // Set after the patch, so an `updatedAt` inside the patch has no effect.
    json_set(job, "updatedAt", c.now());
    put_record(c, "jobs", job_id, job);
    return std::move(job);
  });
}

// Takes the store's lock around the whole transaction, for callers that hold no connection.
Json update_job(Store& store, std::string_view job_id, const Json& patch,
                const std::optional<std::string>& lease) {
  return store.with_lock([&](Connection& c) { return update_leased_job(c, job_id, patch, lease); });
}

}  // namespace tarv
