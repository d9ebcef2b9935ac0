#include "store/status_marks.hpp"

#include <optional>
#include <string>

#include "store/sliced_batch.hpp"
#include "store/sqlite.hpp"

namespace tarv {

namespace {

constexpr const char* kStatusMarksSchemaSql =
    "CREATE TABLE IF NOT EXISTS status_marks(key TEXT PRIMARY KEY, due INTEGER NOT NULL DEFAULT 0, "
    "seq INTEGER NOT NULL DEFAULT 0);\n"
    // The due marks alone: a store whose writes are held back (a retry-after
    // of GitHub's over every key) keeps many marks that are not due yet.
    "CREATE INDEX IF NOT EXISTS status_marks_due ON status_marks(due, key);\n"
    "CREATE TRIGGER IF NOT EXISTS jobs_mark_insert AFTER INSERT ON records WHEN new.kind='jobs' BEGIN "
    "INSERT INTO status_marks(key) SELECT json_extract(new.value,'$.key') WHERE json_type(new.value,'$.key')='text' "
    "ON CONFLICT(key) DO UPDATE SET due=0, seq=seq+1; END;\n"
    "CREATE TRIGGER IF NOT EXISTS jobs_mark_update AFTER UPDATE ON records WHEN new.kind='jobs' AND "
    "old.value IS NOT new.value BEGIN "
    "INSERT INTO status_marks(key) SELECT json_extract(new.value,'$.key') WHERE json_type(new.value,'$.key')='text' "
    "ON CONFLICT(key) DO UPDATE SET due=0, seq=seq+1; "
    "INSERT INTO status_marks(key) SELECT json_extract(old.value,'$.key') WHERE json_type(old.value,'$.key')='text' "
    "AND json_extract(old.value,'$.key') IS NOT json_extract(new.value,'$.key') "
    "ON CONFLICT(key) DO UPDATE SET due=0, seq=seq+1; END;\n"
    "CREATE TRIGGER IF NOT EXISTS jobs_mark_delete AFTER DELETE ON records WHEN old.kind='jobs' BEGIN "
    "INSERT INTO status_marks(key) SELECT json_extract(old.value,'$.key') WHERE json_type(old.value,'$.key')='text' "
    "ON CONFLICT(key) DO UPDATE SET due=0, seq=seq+1; END;\n"
    // A status record written or deleted by anyone (by hand, a restore, the
    // status step itself) has its key looked at again: a missing or changed
    // record means the comment may have to be written.
    "CREATE TRIGGER IF NOT EXISTS status_mark_insert AFTER INSERT ON records WHEN new.kind='status' BEGIN "
    "INSERT INTO status_marks(key) VALUES(new.id) ON CONFLICT(key) DO UPDATE SET due=0, seq=seq+1; END;\n"
    "CREATE TRIGGER IF NOT EXISTS status_mark_update AFTER UPDATE ON records WHEN new.kind='status' AND "
    "old.value IS NOT new.value BEGIN "
    "INSERT INTO status_marks(key) VALUES(new.id) ON CONFLICT(key) DO UPDATE SET due=0, seq=seq+1; END;\n"
    "CREATE TRIGGER IF NOT EXISTS status_mark_delete AFTER DELETE ON records WHEN old.kind='status' BEGIN "
    "INSERT INTO status_marks(key) VALUES(old.id) ON CONFLICT(key) DO UPDATE SET due=0, seq=seq+1; END;\n"
    // A repository enrolled (again) shows the comments of its pull requests;
    // its keys are one range of the jobs_key index.
    "CREATE TRIGGER IF NOT EXISTS repos_mark_insert AFTER INSERT ON records WHEN new.kind='repos' BEGIN "
    "INSERT INTO status_marks(key) SELECT DISTINCT json_extract(value,'$.key') FROM records INDEXED BY jobs_key "
    "WHERE kind='jobs' AND "
    "json_extract(value,'$.key')>=new.id||'#' AND json_extract(value,'$.key')<new.id||'$' "
    "ON CONFLICT(key) DO UPDATE SET due=0, seq=seq+1; END;";

}  // namespace

void prepare_status_marks(Connection& connection) {
  bool had_marks = false;
  {
    Statement marks = connection.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name='status_marks'");
    had_marks = marks.step();
  }
  connection.exec(kStatusMarksSchemaSql);
  if (had_marks) return;
  {
    // A new store has no key to mark.
    Statement any_job = connection.prepare("SELECT 1 FROM records WHERE kind='jobs' LIMIT 1");
    if (!any_job.step()) return;
  }
  // The text key after which the marking goes on (none: from the first);
  // the table is there only while the marking is due.
  connection.exec("CREATE TABLE status_marks_upgrade(after TEXT); INSERT INTO status_marks_upgrade VALUES(NULL)");
}

bool mark_upgraded_keys(Connection& connection, std::size_t limit, SliceEnd slice_end) {
  return run_transaction(connection, [&](Connection& c) {
    std::optional<std::string> after;
    {
      Statement pending = c.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name='status_marks_upgrade'");
      if (!pending.step()) return false;
      Statement row = c.prepare("SELECT after FROM status_marks_upgrade");
      if (row.step() && row.column_is_text(0)) after = row.column_text(0);
    }
    // One seek in the jobs_key index per key, however many jobs it has;
    // every text key is at least the empty text, numbers sort before it.
    SlicedBatch batch(slice_end);
    bool more = true;
    while (batch.rows() < limit && batch.goes_on()) {
      Statement next = c.prepare(
          after ? "SELECT json_extract(value,'$.key') FROM records INDEXED BY jobs_key WHERE kind='jobs' AND "
                  "json_extract(value,'$.key')>? ORDER BY json_extract(value,'$.key') LIMIT 1"
                : "SELECT json_extract(value,'$.key') FROM records INDEXED BY jobs_key WHERE kind='jobs' AND "
                  "json_extract(value,'$.key')>=? ORDER BY json_extract(value,'$.key') LIMIT 1");
      next.bind(1, after.value_or(std::string()));
      if (!next.step() || !next.column_is_text(0)) {
        more = false;
        break;
      }
      after = next.column_text(0);
      c.execute("INSERT OR IGNORE INTO status_marks(key) VALUES(?)", *after);
      batch.took();
    }
    if (!more) {
      c.exec("DROP TABLE status_marks_upgrade");
      return false;
    }
    c.execute("UPDATE status_marks_upgrade SET after=?", *after);
    return true;
  });
}

std::vector<StatusMark> due_status_marks(Connection& connection, const std::optional<StatusMark>& after,
                                         std::int64_t now, std::size_t limit) {
  auto stmt = connection.prepare(
      after ? "SELECT key, seq, due FROM status_marks INDEXED BY status_marks_due WHERE due<=? AND (due,key)>(?,?) "
              "ORDER BY due, key LIMIT ?"
            : "SELECT key, seq, due FROM status_marks INDEXED BY status_marks_due WHERE due<=? ORDER BY due, key "
              "LIMIT ?");
  stmt.bind(1, now);
  if (after) {
    stmt.bind(2, after->due);
    stmt.bind(3, after->key);
  }
  stmt.bind(after ? 4 : 2, static_cast<std::int64_t>(limit));
  std::vector<StatusMark> marks;
  while (stmt.step()) marks.push_back({stmt.column_text(0), stmt.column_int64(1), stmt.column_int64(2)});
  return marks;
}

void settle_status_marks(Connection& connection, const std::vector<SettledMark>& settled) {
  if (settled.empty()) return;
  run_transaction(connection, [&](Connection& c) {
    for (const auto& [mark, again_at] : settled) {
      if (again_at) {
        c.execute("UPDATE status_marks SET due=? WHERE key=? AND seq=?", *again_at, mark.key, mark.seq);
      } else {
        c.execute("DELETE FROM status_marks WHERE key=? AND seq=?", mark.key, mark.seq);
      }
    }
  });
}

}  // namespace tarv
