#include "store/job_reads.hpp"

#include <limits>

#include <fmt/format.h>

#include "store/job_state_sql.hpp"
#include "store/sqlite.hpp"

namespace tarv {

namespace {

// The terms of the partial indexes, as their schema states them: SQLite uses
// such an index only for a query that holds the same terms.
const std::string kUnfinishedJobRows =
    "FROM records INDEXED BY jobs_unfinished_key WHERE kind='jobs' AND " + unfinished_job_state_sql();
const std::string kFinalJobRows = "FROM records INDEXED BY jobs_final_updated WHERE kind='jobs' AND " + final_job_state_sql();
constexpr const char* kJobKey = "json_extract(value,'$.key')";
constexpr const char* kJobUpdated = "json_extract(value,'$.updatedAt')";
constexpr const char* kJobSummary = "rowid, json_remove(value,'$.report','$.patch')";

std::int64_t limit_value(std::size_t limit) {
  return limit > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(limit);
}

// Collects the rows of a statement whose columns 0 and 1 are a rowid and a job.
void collect_jobs(Statement& stmt, std::vector<StoredJob>& jobs) {
  while (stmt.step()) jobs.push_back(StoredJob{stmt.column_int64(0), parse_json(stmt.column_text(1))});
}

// A time as the index compares it; a fraction (never written by the
// service) is cut, so a batch may skip its equals but never repeats.
std::int64_t integer_time(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double time = value.get<double>();
    if (time > -9.2e18 && time < 9.2e18) return static_cast<std::int64_t>(time);
  }
  return 0;
}

}  // namespace

std::vector<StoredJob> select_unfinished_jobs(Connection& connection, std::string_view repo, JobReadCursor& cursor,
                                              std::size_t limit) {
  std::vector<StoredJob> jobs;
  if (cursor.done || limit == 0) return jobs;
  // Finish the key the last batch stopped in, then go on to the next keys.
  if (cursor.started) {
    auto stmt = connection.prepare(
        fmt::format("SELECT {} {} AND {}=? AND rowid>? ORDER BY rowid LIMIT ?", kJobSummary, kUnfinishedJobRows, kJobKey));
    stmt.bind_all(cursor.key, cursor.rowid, limit_value(limit));
    collect_jobs(stmt, jobs);
  }
  if (jobs.size() < limit) {
    // The keys of a repository are "owner/repo#N": one range of the index;
    // every text key is at least the empty text.
    const bool all = repo.empty();
    auto stmt = connection.prepare(fmt::format("SELECT {0} {1} AND {2}{3}? {4} ORDER BY {2}, rowid LIMIT ?",
                                               kJobSummary, kUnfinishedJobRows, kJobKey, cursor.started ? ">" : ">=",
                                               all ? "" : fmt::format("AND {}<?", kJobKey)));
    int index = 0;
    stmt.bind(++index, cursor.started ? cursor.key : all ? std::string() : std::string(repo) + "#");
    if (!all) stmt.bind(++index, std::string(repo) + "$");
    stmt.bind(++index, limit_value(limit - jobs.size()));
    collect_jobs(stmt, jobs);
  }
  if (jobs.size() < limit) cursor.done = true;
  if (!jobs.empty()) {
    cursor.started = true;
    cursor.key = json_str_field(jobs.back().value, "key");
    cursor.rowid = jobs.back().rowid;
  }
  return jobs;
}

std::vector<StoredJob> select_unfinished_jobs_of_key(Connection& connection, std::string_view key) {
  std::vector<StoredJob> jobs;
  auto stmt = connection.prepare(
      fmt::format("SELECT {} {} AND {}=? ORDER BY rowid", kJobSummary, kUnfinishedJobRows, kJobKey));
  stmt.bind_all(key);
  collect_jobs(stmt, jobs);
  return jobs;
}

std::vector<StoredJob> select_final_jobs_since(Connection& connection, std::int64_t since, JobReadCursor& cursor,
                                               std::size_t limit) {
  std::vector<StoredJob> jobs;
  if (cursor.done || limit == 0) return jobs;
  // The times read as integers: text sorts after every number, so the upper
  // bound leaves it out.
  constexpr std::int64_t kLatest = std::numeric_limits<std::int64_t>::max();
  if (cursor.started) {
    auto stmt = connection.prepare(fmt::format("SELECT {} {} AND {}=? AND rowid<? ORDER BY rowid DESC LIMIT ?",
                                               kJobSummary, kFinalJobRows, kJobUpdated));
    stmt.bind_all(cursor.at, cursor.rowid, limit_value(limit));
    collect_jobs(stmt, jobs);
  }
  if (jobs.size() < limit) {
    auto stmt = connection.prepare(fmt::format(
        "SELECT {0} {1} AND {2}>=? AND {2}{3}? ORDER BY {2} DESC, rowid DESC LIMIT ?", kJobSummary, kFinalJobRows,
        kJobUpdated, cursor.started ? "<" : "<="));
    stmt.bind_all(since, cursor.started ? cursor.at : kLatest, limit_value(limit - jobs.size()));
    collect_jobs(stmt, jobs);
  }
  if (jobs.size() < limit) cursor.done = true;
  if (!jobs.empty()) {
    cursor.started = true;
    cursor.at = integer_time(json_member(jobs.back().value, "updatedAt"));
    cursor.rowid = jobs.back().rowid;
  }
  return jobs;
}

std::vector<StoredJob> select_worker_jobs_in_state(Connection& connection, std::string_view worker,
                                                   std::string_view state, JobReadCursor& cursor, std::size_t limit) {
  std::vector<StoredJob> jobs;
  if (cursor.done || limit == 0) return jobs;
  auto stmt = connection.prepare(fmt::format(
      "SELECT {} FROM records INDEXED BY jobs_worker_state WHERE kind='jobs' AND json_extract(value,'$.worker')=? "
      "AND json_extract(value,'$.state')=? AND rowid>? ORDER BY rowid LIMIT ?",
      kJobSummary));
  stmt.bind_all(worker, state, cursor.rowid, limit_value(limit));
  collect_jobs(stmt, jobs);
  if (jobs.size() < limit) cursor.done = true;
  if (!jobs.empty()) {
    cursor.started = true;
    cursor.rowid = jobs.back().rowid;
  }
  return jobs;
}

}  // namespace tarv
