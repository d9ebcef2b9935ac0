#include "store/job_reads.hpp"

#include <limits>
#include <string>

#include <fmt/format.h>

#include "store/job_rows.hpp"
#include "store/job_state_sql.hpp"
#include "store/record_rows.hpp"
#include "store/sliced_batch.hpp"
#include "store/sqlite.hpp"

namespace tarv {

namespace {

// The terms of the partial indexes, as their schema states them: SQLite uses
// such an index only for a query that holds the same terms.
const std::string kUnfinishedJobRows =
    "FROM records INDEXED BY jobs_not_final_key WHERE kind='jobs' AND " + job_not_final_condition();
const std::string kWorkerUnfinishedJobRows = "FROM records INDEXED BY jobs_worker_not_final WHERE kind='jobs' AND " +
                                             job_not_final_condition() + " AND json_extract(value,'$.worker')=?";
const std::string kWorkerFinalJobRows = "FROM records INDEXED BY jobs_worker_final_updated WHERE kind='jobs' AND " +
                                        final_job_state_sql() + " AND json_extract(value,'$.worker')=?";
const std::string kWorkerLongLivedJobRows = "FROM records INDEXED BY jobs_worker_final_long WHERE kind='jobs' AND " +
                                            final_job_state_sql() + " AND " + long_lived_job_condition() +
                                            " AND json_extract(value,'$.worker')=?";
constexpr const char* kJobKey = "json_extract(value,'$.key')";
constexpr const char* kJobUpdated = "json_extract(value,'$.updatedAt')";

std::int64_t limit_value(std::size_t limit) {
  return limit > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(limit);
}

}  // namespace

std::vector<StoredJob> select_unfinished_jobs(Connection& connection, std::string_view repo, JobReadCursor& cursor,
                                              std::size_t limit, SliceEnd slice_end) {
  std::vector<StoredJob> jobs;
  if (cursor.done || limit == 0) return jobs;
  SlicedBatch batch(slice_end);
  std::string key;  // of the last row stepped
  auto keep_key = [&](const Statement& row) {
    key = row.column_text(3);
    return true;
  };
  // Finish the key the last batch stopped in, then go on to the next keys.
  if (cursor.started) {
    auto stmt = connection.prepare(fmt::format("SELECT {0}, {2} {1} AND {2}=? AND rowid>? ORDER BY rowid LIMIT ?",
                                               job_summary_columns(), kUnfinishedJobRows, kJobKey));
    stmt.bind_all(cursor.key, cursor.rowid, limit_value(limit));
    collect_job_rows(connection, stmt, batch, jobs, nullptr, keep_key);
  }
  if (batch.rows() < limit && !batch.cut()) {
    // The keys of a repository are "owner/repo#N": one range of the index;
    // every text key is at least the empty text.
    const bool all = repo.empty();
    auto stmt = connection.prepare(fmt::format("SELECT {0}, {2} {1} AND {2}{3}? {4} ORDER BY {2}, rowid LIMIT ?",
                                               job_summary_columns(), kUnfinishedJobRows, kJobKey,
                                               cursor.started ? ">" : ">=", all ? "" : fmt::format("AND {}<?", kJobKey)));
    int index = 0;
    stmt.bind(++index, cursor.started ? cursor.key : all ? std::string() : std::string(repo) + "#");
    if (!all) stmt.bind(++index, std::string(repo) + "$");
    stmt.bind(++index, limit_value(limit - batch.rows()));
    collect_job_rows(connection, stmt, batch, jobs, nullptr, keep_key);
  }
  follow_batch(cursor, batch, limit);
  if (batch.rows() > 0) cursor.key = key;
  return jobs;
}

std::vector<StoredJob> select_unfinished_jobs_of_key(Connection& connection, std::string_view key) {
  std::vector<StoredJob> jobs;
  auto stmt = connection.prepare(
      fmt::format("SELECT {} {} AND {}=? ORDER BY rowid", job_summary_columns(), kUnfinishedJobRows, kJobKey));
  stmt.bind_all(key);
  SlicedBatch whole;
  collect_job_rows(connection, stmt, whole, jobs);
  return jobs;
}

std::vector<StoredJob> select_key_jobs_in_state(Connection& connection, std::string_view key, std::string_view state,
                                                JobReadCursor& cursor, std::size_t limit, SliceEnd slice_end) {
  std::vector<StoredJob> jobs;
  if (cursor.done || limit == 0) return jobs;
  // Every job of the window gives a row, those in other states 0 for their
  // value, so that the window and the cursor count them all; one over the
  // bound gives NULL, for the reader to pass over.
  auto stmt = connection.prepare(fmt::format(
      "SELECT rowid, CASE WHEN {} THEN NULL WHEN json_extract(value,'$.state')=? THEN {} ELSE 0 END, id "
      "FROM records INDEXED BY jobs_key WHERE kind='jobs' AND {}=? AND rowid<? ORDER BY rowid DESC LIMIT ?",
      record_oversized_sql(), kJobSummary, kJobKey));
  stmt.bind_all(state, key, cursor.started ? cursor.rowid : std::numeric_limits<std::int64_t>::max(),
                limit_value(limit));
  SlicedBatch batch(slice_end);
  collect_job_rows(connection, stmt, batch, jobs, nullptr,
                   [](const Statement& row) { return row.column_is_text(1) || row.column_is_null(1); });
  follow_batch(cursor, batch, limit);
  return jobs;
}

std::vector<StoredJob> select_worker_unfinished_jobs(Connection& connection, std::string_view worker,
                                                     JobReadCursor& cursor, std::size_t limit,
                                                     std::vector<PassedOverJob>& passed_over, SliceEnd slice_end) {
  std::vector<StoredJob> jobs;
  if (cursor.done || limit == 0) return jobs;
  auto stmt = connection.prepare(fmt::format("SELECT {} {} AND rowid>? ORDER BY rowid LIMIT ?",
                                             job_summary_columns(), kWorkerUnfinishedJobRows));
  stmt.bind_all(worker, cursor.rowid, limit_value(limit));
  SlicedBatch batch(slice_end);
  collect_job_rows(connection, stmt, batch, jobs, &passed_over);
  follow_batch(cursor, batch, limit);
  return jobs;
}

std::vector<StoredJob> select_worker_final_jobs(Connection& connection, std::string_view worker,
                                                const WorkerFinalRange& range, JobReadCursor& cursor,
                                                std::size_t limit, std::vector<PassedOverJob>& passed_over,
                                                SliceEnd slice_end) {
  std::vector<StoredJob> jobs;
  if (cursor.done || limit == 0) return jobs;
  SlicedBatch batch(slice_end);
  // The time of the last row stepped, as an integer: a fraction (never
  // written by the service) is cut, so a batch may skip its equals but never
  // repeats.
  std::int64_t at = 0;
  auto keep_time = [&](const Statement& row) {
    at = row.column_int64(3);
    return true;
  };
  const std::string& rows = range.long_lived ? kWorkerLongLivedJobRows : kWorkerFinalJobRows;
  if (cursor.started) {
    auto stmt = connection.prepare(fmt::format("SELECT {0}, {2} {1} AND {2}=? AND rowid<? ORDER BY rowid DESC LIMIT ?",
                                               job_summary_columns(), rows, kJobUpdated));
    stmt.bind_all(worker, cursor.at, cursor.rowid, limit_value(limit));
    collect_job_rows(connection, stmt, batch, jobs, &passed_over, keep_time);
  }
  if (batch.rows() < limit && !batch.cut()) {
    // The times read as integers: text sorts after every number, so the upper
    // bound leaves it out.
    auto stmt = connection.prepare(fmt::format(
        "SELECT {0}, {2} {1} AND {2}>=? AND {2}{3}? ORDER BY {2} DESC, rowid DESC LIMIT ?", job_summary_columns(),
        rows, kJobUpdated, cursor.started ? "<" : "<="));
    stmt.bind_all(worker, range.since, cursor.started ? cursor.at : range.until, limit_value(limit - batch.rows()));
    collect_job_rows(connection, stmt, batch, jobs, &passed_over, keep_time);
  }
  follow_batch(cursor, batch, limit);
  if (batch.rows() > 0) cursor.at = at;
  return jobs;
}

}  // namespace tarv
