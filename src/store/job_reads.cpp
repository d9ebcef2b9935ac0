#include "store/job_reads.hpp"

#include <chrono>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "store/record_kinds.hpp"
#include "store/record_rows.hpp"
#include "store/job_state_sql.hpp"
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
const std::string kJobSummary = "rowid, " + record_value_column("json_remove(value,'$.report','$.patch')") + ", id";

std::int64_t limit_value(std::size_t limit) {
  return limit > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(limit);
}

// What the statements of a batch stepped: every row, those that cannot be
// read included, so that the cursor passes them like any other.
struct RowsRead {
  std::size_t count = 0;
  std::int64_t rowid = 0;
  std::string key;      // column 3 of the last row as text, when asked
  // Column 3 of the last row as an integer, when asked: a fraction (never
  // written by the service) is cut, so a batch may skip its equals but never
  // repeats.
  std::int64_t at = 0;
  // Stopped at its time, before the statement's last row.
  bool cut = false;
};

enum class Mark { kNone, kKey, kTime };

// Collects the readable jobs of a statement whose columns 0, 1 and 2 are a
// rowid, a job and its id; column 3, when marked, is the index value the
// cursor keeps.
void collect_jobs(Connection& connection, Statement& stmt, std::vector<StoredJob>& jobs, RowsRead& read,
                  SliceEnd until, Mark mark = Mark::kNone, std::vector<PassedOverJob>* passed_over = nullptr) {
  for (;;) {
    // One row at least, so that a cursor always moves on.
    if (read.count > 0 && std::chrono::steady_clock::now() >= until) {
      read.cut = true;
      return;
    }
    if (!stmt.step()) return;
    ++read.count;
    read.rowid = stmt.column_int64(0);
    if (mark == Mark::kKey) read.key = stmt.column_text(3);
    if (mark == Mark::kTime) read.at = stmt.column_int64(3);
    if (auto job = read_job_row(connection, stmt)) {
      jobs.push_back(StoredJob{read.rowid, std::move(*job)});
    } else if (passed_over != nullptr) {
      passed_over->push_back(PassedOverJob{read.rowid, stmt.column_text(2)});
    }
  }
}

}  // namespace

std::vector<StoredJob> select_unfinished_jobs(Connection& connection, std::string_view repo, JobReadCursor& cursor,
                                              std::size_t limit, SliceEnd until) {
  std::vector<StoredJob> jobs;
  if (cursor.done || limit == 0) return jobs;
  RowsRead read;
  // Finish the key the last batch stopped in, then go on to the next keys.
  if (cursor.started) {
    auto stmt = connection.prepare(fmt::format("SELECT {0}, {2} {1} AND {2}=? AND rowid>? ORDER BY rowid LIMIT ?",
                                               kJobSummary, kUnfinishedJobRows, kJobKey));
    stmt.bind_all(cursor.key, cursor.rowid, limit_value(limit));
    collect_jobs(connection, stmt, jobs, read, until, Mark::kKey);
  }
  if (read.count < limit && !read.cut) {
    // The keys of a repository are "owner/repo#N": one range of the index;
    // every text key is at least the empty text.
    const bool all = repo.empty();
    auto stmt = connection.prepare(fmt::format("SELECT {0}, {2} {1} AND {2}{3}? {4} ORDER BY {2}, rowid LIMIT ?",
                                               kJobSummary, kUnfinishedJobRows, kJobKey, cursor.started ? ">" : ">=",
                                               all ? "" : fmt::format("AND {}<?", kJobKey)));
    int index = 0;
    stmt.bind(++index, cursor.started ? cursor.key : all ? std::string() : std::string(repo) + "#");
    if (!all) stmt.bind(++index, std::string(repo) + "$");
    stmt.bind(++index, limit_value(limit - read.count));
    collect_jobs(connection, stmt, jobs, read, until, Mark::kKey);
  }
  if (read.count < limit && !read.cut) cursor.done = true;
  if (read.count > 0) {
    cursor.started = true;
    cursor.key = read.key;
    cursor.rowid = read.rowid;
  }
  return jobs;
}

std::vector<StoredJob> select_unfinished_jobs_of_key(Connection& connection, std::string_view key) {
  std::vector<StoredJob> jobs;
  auto stmt = connection.prepare(
      fmt::format("SELECT {} {} AND {}=? ORDER BY rowid", kJobSummary, kUnfinishedJobRows, kJobKey));
  stmt.bind_all(key);
  RowsRead read;
  collect_jobs(connection, stmt, jobs, read, SliceEnd::max());
  return jobs;
}

std::vector<StoredJob> select_key_jobs_in_state(Connection& connection, std::string_view key, std::string_view state,
                                                JobReadCursor& cursor, std::size_t limit, SliceEnd until) {
  std::vector<StoredJob> jobs;
  if (cursor.done || limit == 0) return jobs;
  // Every job of the window gives a row, those in other states 0 for their
  // value, so that the window and the cursor count them all; one over the
  // bound gives NULL, for the reader to pass over.
  auto stmt = connection.prepare(fmt::format(
      "SELECT rowid, CASE WHEN {} THEN NULL WHEN json_extract(value,'$.state')=? THEN "
      "json_remove(value,'$.report','$.patch') ELSE 0 END, id "
      "FROM records INDEXED BY jobs_key WHERE kind='jobs' AND {}=? AND rowid<? ORDER BY rowid DESC LIMIT ?",
      record_oversized_sql(), kJobKey));
  stmt.bind_all(state, key, cursor.started ? cursor.rowid : std::numeric_limits<std::int64_t>::max(),
                limit_value(limit));
  std::size_t count = 0;
  bool cut = false;
  for (;;) {
    // One row at least, so that the cursor always moves on.
    if (count > 0 && std::chrono::steady_clock::now() >= until) {
      cut = true;
      break;
    }
    if (!stmt.step()) break;
    ++count;
    cursor.rowid = stmt.column_int64(0);
    if (!stmt.column_is_text(1) && !stmt.column_is_null(1)) continue;
    if (auto job = read_job_row(connection, stmt)) {
      jobs.push_back(StoredJob{cursor.rowid, std::move(*job)});
    }
  }
  cursor.started = true;
  if (count < limit && !cut) cursor.done = true;
  return jobs;
}

std::vector<StoredJob> select_worker_unfinished_jobs(Connection& connection, std::string_view worker,
                                                     JobReadCursor& cursor, std::size_t limit,
                                                     std::vector<PassedOverJob>& passed_over, SliceEnd until) {
  std::vector<StoredJob> jobs;
  if (cursor.done || limit == 0) return jobs;
  auto stmt = connection.prepare(
      fmt::format("SELECT {} {} AND rowid>? ORDER BY rowid LIMIT ?", kJobSummary, kWorkerUnfinishedJobRows));
  stmt.bind_all(worker, cursor.rowid, limit_value(limit));
  RowsRead read;
  collect_jobs(connection, stmt, jobs, read, until, Mark::kNone, &passed_over);
  if (read.count < limit && !read.cut) cursor.done = true;
  if (read.count > 0) {
    cursor.started = true;
    cursor.rowid = read.rowid;
  }
  return jobs;
}

std::vector<StoredJob> select_worker_final_jobs(Connection& connection, std::string_view worker,
                                                const WorkerFinalRange& range, JobReadCursor& cursor,
                                                std::size_t limit, std::vector<PassedOverJob>& passed_over,
                                                SliceEnd slice_end) {
  std::vector<StoredJob> jobs;
  if (cursor.done || limit == 0) return jobs;
  RowsRead read;
  const std::string& rows = range.long_lived ? kWorkerLongLivedJobRows : kWorkerFinalJobRows;
  if (cursor.started) {
    auto stmt = connection.prepare(fmt::format("SELECT {0}, {2} {1} AND {2}=? AND rowid<? ORDER BY rowid DESC LIMIT ?",
                                               kJobSummary, rows, kJobUpdated));
    stmt.bind_all(worker, cursor.at, cursor.rowid, limit_value(limit));
    collect_jobs(connection, stmt, jobs, read, slice_end, Mark::kTime, &passed_over);
  }
  if (read.count < limit && !read.cut) {
    // The times read as integers: text sorts after every number, so the upper
    // bound leaves it out.
    auto stmt = connection.prepare(fmt::format(
        "SELECT {0}, {2} {1} AND {2}>=? AND {2}{3}? ORDER BY {2} DESC, rowid DESC LIMIT ?", kJobSummary, rows,
        kJobUpdated, cursor.started ? "<" : "<="));
    stmt.bind_all(worker, range.since, cursor.started ? cursor.at : range.until, limit_value(limit - read.count));
    collect_jobs(connection, stmt, jobs, read, slice_end, Mark::kTime, &passed_over);
  }
  if (read.count < limit && !read.cut) cursor.done = true;
  if (read.count > 0) {
    cursor.started = true;
    cursor.at = read.at;
    cursor.rowid = read.rowid;
  }
  return jobs;
}

}  // namespace tarv
