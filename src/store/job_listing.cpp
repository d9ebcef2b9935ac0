#include "store/job_listing.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "store/job_rows.hpp"
#include "store/job_state_sql.hpp"
#include "store/sliced_batch.hpp"
#include "store/sqlite.hpp"
#include "util/job_states.hpp"
#include "util/json.hpp"

namespace tarv {

std::vector<StoredJob> select_jobs_not_final(Connection& connection, JobReadCursor& cursor, std::size_t limit,
                                             SliceEnd slice_end) {
  std::vector<StoredJob> jobs;
  if (cursor.done || limit == 0) return jobs;
  static const std::string sql = fmt::format(
      "SELECT {} FROM records INDEXED BY jobs_not_final WHERE kind='jobs' AND {} AND rowid>? ORDER BY rowid LIMIT ?",
      job_summary_columns(), job_not_final_condition());
  auto stmt = connection.prepare(sql);
  stmt.bind_all(cursor.rowid, static_cast<std::int64_t>(limit));
  SlicedBatch batch(slice_end);
  collect_job_rows(connection, stmt, batch, jobs);
  follow_batch(cursor, batch, limit);
  return jobs;
}

std::vector<std::int64_t> select_newest_final_job_rows(Connection& connection, std::size_t limit) {
  static const std::string sql = fmt::format(
      "SELECT rowid FROM records INDEXED BY jobs_final_updated WHERE kind='jobs' AND {} "
      "ORDER BY json_extract(value,'$.updatedAt') DESC, rowid DESC LIMIT ?",
      final_job_state_sql());
  auto stmt = connection.prepare(sql);
  stmt.bind_all(static_cast<std::int64_t>(limit));
  std::vector<std::int64_t> rows;
  while (stmt.step()) rows.push_back(stmt.column_int64(0));
  return rows;
}

std::vector<StoredJob> select_job_summaries_at(Connection& connection, const std::vector<std::int64_t>& rows,
                                               std::size_t& from, std::size_t limit, SliceEnd slice_end) {
  std::vector<StoredJob> jobs;
  // One row at a time, so that a batch cut short by its time has read only
  // what it gives. The kind is checked on the row found, never searched by:
  // a search by kind would walk every job.
  static const std::string sql =
      fmt::format("SELECT {} FROM records WHERE rowid=? AND +kind='jobs'", job_summary_columns());
  SlicedBatch batch(slice_end);
  for (; from < rows.size() && batch.rows() < std::max<std::size_t>(limit, 1) && batch.goes_on(); ++from) {
    batch.took(rows[from]);
    auto stmt = connection.prepare(sql);
    stmt.bind_all(rows[from]);
    SlicedBatch its_row;  // taken whatever the time: the batch counted it
    collect_job_rows(connection, stmt, its_row, jobs);
  }
  return jobs;
}

std::int64_t count_stored_jobs(Connection& connection) {
  auto stmt = connection.prepare("SELECT n FROM record_counts WHERE kind='jobs'");
  return stmt.step() ? stmt.column_int64(0) : 0;
}

void prepare_job_count(Connection& connection) {
  bool had_count = false;
  {
    Statement table = connection.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name='record_counts'");
    had_count = table.step();
  }
  // Every write of a job row is an INSERT (an upsert's update keeps the row),
  // an UPDATE or a DELETE; no statement of the store replaces a row.
  connection.exec(
      "CREATE TABLE IF NOT EXISTS record_counts(kind TEXT PRIMARY KEY, n INTEGER NOT NULL);\n"
      "CREATE TRIGGER IF NOT EXISTS jobs_count_insert AFTER INSERT ON records WHEN new.kind='jobs' BEGIN "
      "UPDATE record_counts SET n=n+1 WHERE kind='jobs'; END;\n"
      "CREATE TRIGGER IF NOT EXISTS jobs_count_delete AFTER DELETE ON records WHEN old.kind='jobs' BEGIN "
      "UPDATE record_counts SET n=n-1 WHERE kind='jobs'; END;\n"
      "CREATE TRIGGER IF NOT EXISTS jobs_count_kind AFTER UPDATE OF kind ON records WHEN "
      "(old.kind='jobs') IS NOT (new.kind='jobs') BEGIN "
      "UPDATE record_counts SET n=n+(new.kind='jobs')-(old.kind='jobs') WHERE kind='jobs'; END;");
  if (!had_count) connection.exec("INSERT INTO record_counts SELECT 'jobs', count(*) FROM records WHERE kind='jobs'");
}

}  // namespace tarv
