#include "store/store.hpp"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "store/event_queue.hpp"
#include "store/job_listing.hpp"
#include "store/job_rows.hpp"
#include "store/job_state_sql.hpp"
#include "store/record_kinds.hpp"
#include "store/record_rows.hpp"
#include "store/sqlite.hpp"
#include "store/status_marks.hpp"
#include "store/store_file.hpp"
#include "util/atomic_file.hpp"
#include "util/bounded_read.hpp"
#include "util/os_error.hpp"
#include "util/repo_path.hpp"

namespace tarv {

const char* const kStoreSchemaSql =
    "PRAGMA journal_mode=WAL;\n"
    "            CREATE TABLE IF NOT EXISTS records(kind TEXT NOT NULL, id TEXT NOT NULL, value TEXT NOT "
    "NULL, PRIMARY KEY(kind,id));\n"
    "            CREATE TABLE IF NOT EXISTS receipts(id TEXT PRIMARY KEY, received INTEGER NOT "
    "NULL);\n"
    "            CREATE TABLE IF NOT EXISTS events(id TEXT PRIMARY KEY, value TEXT NOT NULL, state "
    "TEXT NOT NULL DEFAULT 'pending');\n"
    "            CREATE INDEX IF NOT EXISTS jobs_key ON records(json_extract(value,'$.key')) WHERE "
    "kind='jobs';\n"
    "            CREATE INDEX IF NOT EXISTS jobs_worker_state ON "
    "records(json_extract(value,'$.worker'),json_extract(value,'$.state')) WHERE kind='jobs';";

namespace {

// A worker is found by its token's digest alone. A row that is not JSON stays
// out of the index, which otherwise could not be built over it.
constexpr const char* kWorkerTokenDigestIndexSql =
    "CREATE INDEX IF NOT EXISTS workers_token_digest ON records(json_extract(value,'$.tokenDigest')) WHERE "
    "kind='workers' AND json_valid(value);";
constexpr const char* kWorkerTokenDigestRows =
    "FROM records INDEXED BY workers_token_digest WHERE kind='workers' AND json_valid(value) AND "
    "json_extract(value,'$.tokenDigest')=?";

}  // namespace

// Added after the first release, so a store written before them gets them on
// its next open.
const std::string kStorePassSchemaSql =
    "CREATE INDEX IF NOT EXISTS events_hold_back ON events(" + std::string(kEventHoldBackKey) +
    ") WHERE state='pending';\n"
    "CREATE INDEX IF NOT EXISTS jobs_payload_updated ON records(json_extract(value,'$.updatedAt')) WHERE "
    "kind='jobs' AND " + std::string(kJobHasPayload) + ";\n"
    // The jobs a path acts on: the unfinished ones by key (a pull request, a
    // repository's range, all), the finished ones by time. Unfinished is
    // every state but the final ones, an unknown one too. An earlier build
    // kept its six named states in jobs_unfinished_key and forces that name
    // with INDEXED BY, so the new terms take a new name and the old index
    // goes: an earlier build that opens this store again makes its own anew.
    "DROP INDEX IF EXISTS jobs_unfinished_key;\n"
    "CREATE INDEX IF NOT EXISTS jobs_not_final_key ON records(json_extract(value,'$.key')) WHERE kind='jobs' AND " +
    job_not_final_condition() + ";\n"
    "CREATE INDEX IF NOT EXISTS jobs_final_updated ON records(json_extract(value,'$.updatedAt')) WHERE kind='jobs' AND " +
    final_job_state_sql() + ";\n"
    // Every job that is not finished, whatever its state, in stored order.
    "CREATE INDEX IF NOT EXISTS jobs_not_final ON records(kind) WHERE kind='jobs' AND " + job_not_final_condition() + ";\n"
    // A worker's own jobs for its maintenance: the unfinished ones, and the
    // finished ones by time, so that another worker's history is never read.
    "CREATE INDEX IF NOT EXISTS jobs_worker_not_final ON records(json_extract(value,'$.worker')) WHERE kind='jobs' AND " +
    job_not_final_condition() + ";\n"
    "CREATE INDEX IF NOT EXISTS jobs_worker_final_updated ON "
    "records(json_extract(value,'$.worker'),json_extract(value,'$.updatedAt')) WHERE kind='jobs' AND " +
    final_job_state_sql() + ";\n" +
    // The few of them that lived long (paused, then cancelled): their files
    // may be older than the retention cut-off while they are not.
    "CREATE INDEX IF NOT EXISTS jobs_worker_final_long ON "
    "records(json_extract(value,'$.worker'),json_extract(value,'$.updatedAt')) WHERE kind='jobs' AND " +
    final_job_state_sql() + " AND " + long_lived_job_condition() + ";\n" + kWorkerTokenDigestIndexSql + "\n" +
    record_oversized_index_sql();

Error store_poisoned_error() { return Error("Database lock poisoned"); }

Store::Store(Connection connection) : connection_(std::make_unique<Connection>(std::move(connection))) {}

Store::~Store() = default;

namespace {

// The database holds worker records: it must never exist with wider rights,
// not even for the moment before SQLite opens it.
// Nor may opening it wait: a FIFO there is refused by name.
void create_private_file(const std::filesystem::path& path) {
  open_regular_file(path, O_WRONLY | O_CREAT, FinalLink::kFollow, 0600);
}

}  // namespace

std::unique_ptr<Store> open_store(const std::filesystem::path& path, Clock clock) {
  create_private_directories(path.parent_path());
  create_private_file(path);
  Connection connection = open_store_connection(path, StoreAccess::kCreate, std::move(clock));
  // The first statement is the first read: its failure names the store.
  naming_store(path, [&] { connection.exec(kStoreSchemaSql); });
  run_transaction(connection, [](Connection& c) {
    c.exec(kStorePassSchemaSql);
    prepare_job_count(c);
    prepare_status_marks(c);
  });
  return std::make_unique<Store>(std::move(connection));
}

// ---------------------------------------------------------------------------
// Statements on the connection

std::vector<Json> select_records(Connection& connection, std::string_view kind) {
  static const std::string sql =
      fmt::format("SELECT rowid, {}, id FROM records WHERE kind=? ORDER BY rowid", record_value_column());
  auto stmt = connection.prepare(sql);
  stmt.bind_all(kind);
  std::vector<Json> values;
  while (stmt.step()) {
    if (auto value = read_record_row(connection, kind, stmt)) values.push_back(std::move(*value));
  }
  return values;
}

std::optional<Json> select_record(Connection& connection, std::string_view kind, std::string_view id) {
  static const std::string sql =
      fmt::format("SELECT rowid, {}, id FROM records WHERE kind=? AND id=?", record_value_column());
  auto stmt = connection.prepare(sql);
  stmt.bind_all(kind, id);
  if (!stmt.step()) return std::nullopt;
  return read_record_row(connection, kind, stmt);
}

bool record_passed_over(Connection& connection, std::string_view kind, std::string_view id) {
  return record_stored(connection, kind, id) && !select_record(connection, kind, id);
}

std::optional<Json> select_record_object(Connection& connection, std::string_view kind, std::string_view id) {
  static const std::string sql = fmt::format("SELECT {} FROM records WHERE kind=? AND id=?", record_value_column());
  auto stmt = connection.prepare(sql);
  stmt.bind_all(kind, id);
  if (!stmt.step() || stmt.column_is_null(0)) return std::nullopt;
  std::optional<Json> record;
  try {
    record = parse_json(stmt.column_text(0));
  } catch (const Error&) {
    return std::nullopt;
  }
  if (!record->is_object()) return std::nullopt;
  return record;
}

bool record_stored(Connection& connection, std::string_view kind, std::string_view id) {
  auto stmt = connection.prepare("SELECT 1 FROM records WHERE kind=? AND id=?");
  stmt.bind_all(kind, id);
  return stmt.step();
}

std::optional<Json> select_worker_by_token_digest(Connection& connection, std::string_view digest) {
  static const std::string sql =
      fmt::format("SELECT rowid, {}, id {} ORDER BY rowid", record_value_column(), kWorkerTokenDigestRows);
  auto stmt = connection.prepare(sql);
  stmt.bind_all(digest);
  while (stmt.step()) {
    if (auto worker = read_record_row(connection, kWorkersKind, stmt)) return worker;
  }
  return std::nullopt;
}

void put_record(Connection& connection, std::string_view kind, std::string_view id, const Json& value) {
  connection.execute(
      "INSERT INTO records VALUES(?,?,?) ON CONFLICT(kind,id) DO UPDATE SET value=excluded.value", kind,
      id, compact_json(value));
}

void delete_record(Connection& connection, std::string_view kind, std::string_view id) {
  connection.execute("DELETE FROM records WHERE kind=? AND id=?", kind, id);
}

void put_repo_record(Connection& connection, const Json& repo) {
  std::string name = parse_repo_full_name(required_str_field(repo, "name"));
  Json copy = repo;
  json_set(copy, "name", name);
  put_record(connection, "repos", name, copy);
}

// ---------------------------------------------------------------------------
// Operations under the lock

std::vector<Json> list_records(Store& store, std::string_view kind) {
  return store.with_lock([&](Connection& c) { return select_records(c, kind); });
}

std::optional<Json> get_record(Store& store, std::string_view kind, std::string_view id) {
  return store.with_lock([&](Connection& c) { return select_record(c, kind, id); });
}

bool check_job_lease(Store& store, std::string_view job_id, std::string_view lease,
                     std::string_view state) {
  auto job = get_record(store, "jobs", job_id);
  if (!job) return false;
  return json_str_field(*job, "state") == state && json_str_field(*job, "lease") == lease;
}

Json get_enrolled_repo(Store& store, std::string_view full_name) {
  std::string name = parse_repo_full_name(full_name);
  auto repo = get_record(store, "repos", name);
  if (!repo) throw Error("Repository is not enrolled");
  return std::move(*repo);
}

namespace {

// The newest job whose `key` is the text, as `column` gives it, through the
// jobs_key index. The reader takes only a job whose key is text of the form
// "{repo}#{number}", so the empty key has none.
std::optional<Json> newest_job_of_key(Connection& connection, std::string_view column, std::string_view key) {
  if (key.empty()) return std::nullopt;
  auto stmt = connection.prepare(fmt::format(
      "SELECT rowid, {}, id FROM records WHERE kind='jobs' AND json_extract(value,'$.key')=? ORDER BY rowid DESC",
      record_value_column(column)));
  stmt.bind_all(key);
  while (stmt.step()) {
    if (std::optional<Json> job = read_job_row(connection, stmt)) return job;
  }
  return std::nullopt;
}

// Calls fn(row) once for each distinct non-NULL value of an indexed
// expression, in index order, the value in column 0 of the row. Each step is
// one seek in the index from the last value to the next, so the cost follows
// the number of values, not of rows.
template <class Fn>
void for_each_distinct_value(Connection& connection, const char* first_sql, const char* next_sql, Fn&& fn) {
  std::optional<Statement> row;
  {
    Statement first = connection.prepare(first_sql);
    if (!first.step()) return;
    fn(first);
    row.emplace(std::move(first));
  }
  for (;;) {
    Statement next = connection.prepare(next_sql);
    next.bind_column(1, *row, 0);
    row.reset();
    if (!next.step()) return;
    fn(next);
    row.emplace(std::move(next));
  }
}

}  // namespace

std::optional<Json> find_job_by_key(Store& store, std::string_view key) {
  // Through the jobs_key index: this runs for every pull request on every pass.
  return store.with_lock([&](Connection& c) { return newest_job_of_key(c, "value", key); });
}

std::optional<Json> find_job_summary_by_key(Store& store, std::string_view key) {
  return store.with_lock([&](Connection& c) { return newest_job_of_key(c, kJobSummary, key); });
}

namespace {

// The jobs in the state, in stored order, each as `column` gives it.
std::vector<Json> jobs_in_state(Connection& connection, std::string_view state, std::string_view column) {
  // Through the jobs_worker_state index, one worker at a time.
  struct Row {
    std::int64_t rowid;
    std::string id;
    std::optional<std::string> text;  // none over the bound
    bool operator<(const Row& other) const { return rowid < other.rowid; }
  };
  std::vector<Row> rows;
  auto collect = [&](Statement& stmt) {
    while (stmt.step()) {
      rows.push_back({stmt.column_int64(0), stmt.column_text(2),
                      stmt.column_is_null(1) ? std::nullopt : std::optional<std::string>(stmt.column_text(1))});
    }
  };
  const std::string value = record_value_column(column);
  {
    auto stmt = connection.prepare(
        fmt::format("SELECT rowid, {}, id FROM records INDEXED BY jobs_worker_state WHERE "
        "kind='jobs' AND json_extract(value,'$.worker') IS NULL AND "
        "json_extract(value,'$.state')=?", value));
    stmt.bind_all(state);
    collect(stmt);
  }
  // The first worker that is not NULL, found by one seek: every number,
  // text and blob is at least -Inf, where IS NOT NULL would walk the entries
  // of every job without a worker, on every pass.
  for_each_distinct_value(
      connection,
      "SELECT json_extract(value,'$.worker') FROM records INDEXED BY jobs_worker_state WHERE kind='jobs' AND "
      "json_extract(value,'$.worker')>=-9e999 ORDER BY json_extract(value,'$.worker') LIMIT 1",
      "SELECT json_extract(value,'$.worker') FROM records INDEXED BY jobs_worker_state WHERE kind='jobs' AND "
      "json_extract(value,'$.worker')>? ORDER BY json_extract(value,'$.worker') LIMIT 1",
      [&](Statement& worker) {
        auto stmt = connection.prepare(
            fmt::format("SELECT rowid, {}, id FROM records WHERE kind='jobs' AND "
            "json_extract(value,'$.worker')=? AND "
            "json_extract(value,'$.state')=?", value));
        stmt.bind_column(1, worker, 0);
        stmt.bind(2, state);
        collect(stmt);
      });
  std::sort(rows.begin(), rows.end());
  std::vector<Json> values;
  values.reserve(rows.size());
  for (const Row& row : rows) {
    if (auto job = read_record_row(connection, kJobsKind, row.rowid, row.id, row.text)) values.push_back(std::move(*job));
  }
  return values;
}

}  // namespace

std::vector<Json> select_job_summaries_in_state(Connection& connection, std::string_view state) {
  return jobs_in_state(connection, state, kJobSummary);
}

std::vector<Json> select_jobs_in_state(Connection& connection, std::string_view state) {
  return jobs_in_state(connection, state, "value");
}

std::vector<std::string> select_job_keys(Connection& connection) {
  std::vector<std::string> keys;
  for_each_distinct_value(
      connection,
      "SELECT json_extract(value,'$.key') FROM records INDEXED BY jobs_key WHERE kind='jobs' AND "
      "json_extract(value,'$.key') IS NOT NULL ORDER BY json_extract(value,'$.key') LIMIT 1",
      "SELECT json_extract(value,'$.key') FROM records INDEXED BY jobs_key WHERE kind='jobs' AND "
      "json_extract(value,'$.key')>? ORDER BY json_extract(value,'$.key') LIMIT 1",
      [&](Statement& key) {
        if (key.column_is_text(0)) keys.push_back(key.column_text(0));
      });
  return keys;
}

}  // namespace tarv
