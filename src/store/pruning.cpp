#include "store/pruning.hpp"

#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "store/record_kinds.hpp"
#include "store/record_rows.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"
#include "util/job_states.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace tarv {

namespace {

bool updated_before(const Json& job, std::int64_t cut) {
  const Json* updated = json_find(job, "updatedAt");
  if (updated == nullptr || !updated->is_number_integer()) return false;
  if (updated->is_number_unsigned()) {
    return cut > 0 && updated->get<std::uint64_t>() < static_cast<std::uint64_t>(cut);
  }
  return updated->get<std::int64_t>() < cut;
}

std::int64_t limit_of(std::size_t limit) {
  return static_cast<std::int64_t>(std::min<std::size_t>(limit, std::numeric_limits<std::int64_t>::max()));
}

// The next window of receipts in stored order: those in it that are older
// than the cut-off and whose events are gone are deleted.
void prune_receipts(Connection& connection, PruningCursor& cursor, std::size_t limit) {
  std::int64_t last = cursor.receipt_rowid;
  std::int64_t count = 0;
  {
    auto window = connection.prepare(
        "SELECT count(*), max(r) FROM (SELECT rowid AS r FROM receipts WHERE rowid>? ORDER BY rowid LIMIT ?)");
    window.bind_all(cursor.receipt_rowid, limit_of(limit));
    if (window.step()) {
      count = window.column_int64(0);
      if (count > 0) last = window.column_int64(1);
    }
  }
  if (count > 0) {
    connection.execute(
        "DELETE FROM receipts WHERE rowid>? AND rowid<=? AND received<? AND id NOT IN (SELECT id FROM events)",
        cursor.receipt_rowid, last, cursor.cut);
  }
  cursor.receipt_rowid = last;
  if (count < limit_of(limit)) cursor.receipts_done = true;
}

// The terms of the jobs_payload_updated index, so that SQLite walks it, and
// only integer times: the one kind the cut-off applies to, and the kind the
// cursor keeps exactly.
const std::string kPayloadJobRows = fmt::format(
    "SELECT rowid, {}, json_extract(value,'$.updatedAt'), id FROM records INDEXED BY jobs_payload_updated WHERE "
    "kind='jobs' AND {} AND ({} OR json_type(value,'$.updatedAt')='integer') AND ",
    record_value_column(), kJobHasPayload, record_oversized_sql());

// The next jobs with a payload updated before the cut-off, in the order of
// their time and then of storage; the finished ones lose their payload.
void prune_jobs(Connection& connection, PruningCursor& cursor, std::size_t limit) {
  struct Row {
    std::int64_t rowid;
    std::optional<std::string> value;  // none over the bound
    std::string id;
  };
  std::vector<Row> rows;
  auto collect = [&](Statement& stmt) {
    while (stmt.step()) {
      rows.push_back({stmt.column_int64(0),
                      stmt.column_is_null(1) ? std::nullopt : std::optional<std::string>(stmt.column_text(1)),
                      stmt.column_text(3)});
      cursor.updated = stmt.column_int64(2);
      cursor.job_rowid = rows.back().rowid;
    }
  };
  // Finish the time the last batch stopped in, then go on to later ones.
  if (cursor.jobs_started) {
    auto stmt = connection.prepare(kPayloadJobRows + "json_extract(value,'$.updatedAt')=? AND rowid>? ORDER BY rowid LIMIT ?");
    stmt.bind_all(cursor.updated, cursor.job_rowid, limit_of(limit));
    collect(stmt);
  }
  if (rows.size() < limit) {
    auto stmt = connection.prepare(kPayloadJobRows + (cursor.jobs_started ? "json_extract(value,'$.updatedAt')>? AND " : "") +
                                   "json_extract(value,'$.updatedAt')<? ORDER BY json_extract(value,'$.updatedAt'), "
                                   "rowid LIMIT ?");
    int index = 0;
    if (cursor.jobs_started) stmt.bind(++index, cursor.updated);
    stmt.bind(++index, cursor.cut);
    stmt.bind(++index, limit_of(limit - rows.size()));
    collect(stmt);
    if (rows.size() < limit) cursor.done = true;
  }
  if (!rows.empty()) cursor.jobs_started = true;
  for (const Row& row : rows) {
    std::optional<Json> job = read_record_row(connection, kJobsKind, row.rowid, row.id, row.value);
    if (!job || !is_final_job_state(json_str_field(*job, "state")) || !updated_before(*job, cursor.cut)) continue;
    json_remove_member(*job, "report");
    json_remove_member(*job, "patch");
    // By its row: the job's own `id` plays no part in where it is stored.
    connection.execute("UPDATE records SET value=? WHERE rowid=?", compact_json(*job), row.rowid);
  }
}

}  // namespace

PruningCursor start_pruning(Connection& connection, std::int64_t retention_days) {
  PruningCursor cursor;
  cursor.cut = sub_days(connection.now(), retention_days);
  return cursor;
}

bool prune_expired_batch(Connection& connection, PruningCursor& cursor, std::size_t limit) {
  if (cursor.done) return false;
  if (limit == 0) limit = 1;
  // The cursor moves only with a committed batch.
  PruningCursor next = cursor;
  run_transaction(connection, [&](Connection& c) {
    if (!next.receipts_done) {
      prune_receipts(c, next, limit);
    } else {
      prune_jobs(c, next, limit);
    }
  });
  cursor = next;
  return !cursor.done;
}

void prune_expired_records(Connection& connection, std::int64_t retention_days) {
  PruningCursor cursor = start_pruning(connection, retention_days);
  while (prune_expired_batch(connection, cursor, 256)) {
  }
}

}  // namespace tarv
