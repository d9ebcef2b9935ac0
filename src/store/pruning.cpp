#include "store/pruning.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "store/record_kinds.hpp"
#include "store/record_rows.hpp"
#include "store/sliced_batch.hpp"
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
// cursor keeps exactly. The value itself is read one job at a time.
const std::string kPayloadJobRows = fmt::format(
    "SELECT rowid, json_extract(value,'$.updatedAt'), id FROM records INDEXED BY jobs_payload_updated WHERE "
    "kind='jobs' AND {} AND ({} OR json_type(value,'$.updatedAt')='integer') AND ",
    kJobHasPayload, record_oversized_sql());

struct PayloadJobRow {
  std::int64_t rowid;
  std::int64_t updated;
  std::string id;
};

// Up to `count` jobs with a payload after the cursor and updated before the
// cut-off, in the order of their time and then of storage. Each row found
// costs a look at its value (the integer check), so a window holds only
// about what a slice prunes.
std::vector<PayloadJobRow> payload_jobs_after(Connection& connection, const PruningCursor& cursor, std::size_t count) {
  std::vector<PayloadJobRow> rows;
  auto collect = [&](Statement& stmt) {
    while (stmt.step()) rows.push_back({stmt.column_int64(0), stmt.column_int64(1), stmt.column_text(2)});
  };
  // Finish the time the cursor stands in, then go on to later ones.
  if (cursor.jobs_started) {
    auto stmt = connection.prepare(kPayloadJobRows + "json_extract(value,'$.updatedAt')=? AND rowid>? ORDER BY rowid LIMIT ?");
    stmt.bind_all(cursor.updated, cursor.job_rowid, limit_of(count));
    collect(stmt);
  }
  if (rows.size() < count) {
    auto stmt = connection.prepare(kPayloadJobRows + (cursor.jobs_started ? "json_extract(value,'$.updatedAt')>? AND " : "") +
                                   "json_extract(value,'$.updatedAt')<? ORDER BY json_extract(value,'$.updatedAt'), "
                                   "rowid LIMIT ?");
    int index = 0;
    if (cursor.jobs_started) stmt.bind(++index, cursor.updated);
    stmt.bind(++index, cursor.cut);
    stmt.bind(++index, limit_of(count - rows.size()));
    collect(stmt);
  }
  return rows;
}

// The next jobs with a payload updated before the cut-off, up to `limit` and
// within the slice, one window at a time: the finished ones lose their
// payload.
void prune_jobs(Connection& connection, PruningCursor& cursor, std::size_t limit, SliceEnd slice_end) {
  constexpr std::size_t kWindow = 8;
  SlicedBatch batch(slice_end);
  while (batch.rows() < limit) {
    const std::size_t asked = std::min(kWindow, limit - batch.rows());
    const std::vector<PayloadJobRow> rows = payload_jobs_after(connection, cursor, asked);
    for (const PayloadJobRow& row : rows) {
      if (!batch.goes_on()) return;
      batch.took(row.rowid);
      cursor.jobs_started = true;
      cursor.updated = row.updated;
      cursor.job_rowid = row.rowid;
      std::optional<Json> job;
      {
        static const std::string sql = "SELECT " + record_value_column() + " FROM records WHERE rowid=?";
        auto value = connection.prepare(sql);
        value.bind_all(row.rowid);
        if (value.step()) {
          std::optional<std::string> text;
          if (!value.column_is_null(0)) text = value.column_text(0);
          job = read_record_row(connection, kJobsKind, row.rowid, row.id, text);
        }
      }
      if (!job || !is_final_job_state(json_str_field(*job, "state")) || !updated_before(*job, cursor.cut)) continue;
      json_remove_member(*job, "report");
      json_remove_member(*job, "patch");
      // By its row: the job's own `id` plays no part in where it is stored.
      connection.execute("UPDATE records SET value=? WHERE rowid=?", compact_json(*job), row.rowid);
    }
    if (rows.size() < asked) {
      cursor.done = true;
      return;
    }
  }
}

}  // namespace

PruningCursor start_pruning(Connection& connection, std::int64_t retention_days) {
  PruningCursor cursor;
  cursor.cut = sub_days(connection.now(), retention_days);
  return cursor;
}

bool prune_expired_batch(Connection& connection, PruningCursor& cursor, std::size_t limit, SliceEnd slice_end) {
  if (cursor.done) return false;
  if (limit == 0) limit = 1;
  // The cursor moves only with a committed batch.
  PruningCursor next = cursor;
  run_transaction(connection, [&](Connection& c) {
    if (!next.receipts_done) {
      prune_receipts(c, next, limit);
    } else {
      prune_jobs(c, next, limit, slice_end);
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
