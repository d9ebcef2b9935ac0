/*
 * Opens the SQLite store file and does the work that needs no Store object: copying the file,
 * checking it, asking whether duties remain and removing the drain record. All of it goes through
 * open_store_connection, which sets the access flags and busy timeout; the schema is left to
 * open_store. The copy and the check can run long, so they go through open_stoppable, which lets
 * the stop callback end both lock waits and running statements.
 */
#include "store/store_file.hpp"

#include <sqlite3.h>

#include <array>
#include <chrono>
#include <thread>

#include "store/job_state_sql.hpp"
#include "store/record_kinds.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"
#include "util/bounded_read.hpp"
#include "util/error.hpp"
#include "util/private_files.hpp"
#include "util/unicode.hpp"

namespace tarv {

namespace {

constexpr int kBusyTimeoutMs = 5000;
constexpr auto kBusyPause = std::chrono::milliseconds(10);
constexpr int kProgressSteps = 1000;

// SQLite's busy timeout, with the stop looked at between its pauses.
struct StoppableWait {
  // Borrowed: the callback must live as long as the connection that uses this wait.
  const StopRequested* stop;
  std::chrono::steady_clock::time_point deadline;
};

int wait_while_busy(void* context, int count) {
  auto* wait = static_cast<StoppableWait*>(context);
  const auto now = std::chrono::steady_clock::now();
  // SQLite counts the calls from 0 for each lock it waits on, so every new wait gets the full 5000
  // ms instead of the rest of an earlier one.
  if (count == 0) wait->deadline = now + std::chrono::milliseconds(kBusyTimeoutMs);
  // Returning 0 ends the wait and the statement fails as busy; a stop is noticed after one 10 ms
  // pause at most.
  if ((*wait->stop)() || now >= wait->deadline) return 0;
  std::this_thread::sleep_for(kBusyPause);
  return 1;
}

int stop_requested(void* context) { return (*static_cast<const StopRequested*>(context))() ? 1 : 0; }

// A read-only connection whose waits and statements end once `stop` is true;
// `wait` must outlive it.
Connection open_stoppable(const std::filesystem::path& path, const StopRequested& stop, StoppableWait& wait) {
  Connection connection = open_store_connection(path, StoreAccess::kReadOnly, nullptr);
  wait.stop = &stop;
  // A connection has one busy handler, so this replaces the timeout set by open_store_connection.
  if (sqlite3_busy_handler(connection.handle(), &wait_while_busy, &wait) != SQLITE_OK) connection.fail();
  // Covers statements that are running, not waiting: a nonzero result from stop_requested
  // interrupts them.
  sqlite3_progress_handler(connection.handle(), kProgressSteps, &stop_requested, const_cast<StopRequested*>(&stop));
  return connection;
}

}  // namespace

Connection open_store_connection(const std::filesystem::path& path, StoreAccess access, Clock clock) {
  // SQLite would wait on a FIFO for good or read a device as a store.
  refuse_store_companions(path);
  // Without SQLite's own mutex, a connection must not be used by two threads at once; Store
  // ensures that with its lock.
  int flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  switch (access) {
    case StoreAccess::kCreate: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
    case StoreAccess::kReadWrite: flags |= SQLITE_OPEN_READWRITE; break;
    case StoreAccess::kReadOnly: flags |= SQLITE_OPEN_READONLY; break;
  }
  return naming_store(path, [&] {
    Connection connection(path.string(), flags, std::move(clock));
    if (sqlite3_busy_timeout(connection.handle(), kBusyTimeoutMs) != SQLITE_OK) connection.fail();
    return connection;
  });
}

void refuse_store_companions(const std::filesystem::path& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) refuse_unless_regular(path.native() + suffix);
}

void snapshot_store(const std::filesystem::path& source, const std::filesystem::path& snapshot,
                    const StopRequested& stop) {
  // Declared before the connection, so it is destroyed after it.
  StoppableWait wait{};
  Connection connection = open_stoppable(source, stop, wait);
  // The path is bound as SQL text; checking it first means a refused path leaves no file behind.
  if (!is_valid_utf8(snapshot.native())) throw Error("Invalid snapshot path");
  // SQLite would create the copy with the umask's mode; an empty file is
  // what VACUUM INTO accepts in its place.
  write_new_private_file(snapshot, "");
  connection.execute("VACUUM INTO ?1", snapshot.native());
}

StoreFileCheck check_store_file(const std::filesystem::path& path, const StopRequested& stop) {
  StoppableWait wait{};
  Connection connection = open_stoppable(path, stop, wait);
  StoreFileCheck found;
  {
    Statement check = connection.prepare("PRAGMA integrity_check");
    // A sound database gives exactly one row, "ok"; any other text or a second row counts as
    // damage.
    found.intact = check.step() && check.column_text(0) == "ok" && !check.step();
  }
  // The tables are not looked at in a damaged file, so an empty missing_tables means something
  // only when intact is true.
  if (!found.intact) return found;
  static constexpr std::array<std::string_view, 3> kTables = {"records", "receipts", "events"};
  for (std::string_view table : kTables) {
    Statement exists = connection.prepare("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1)");
    exists.bind(1, table);
    if (!exists.step() || exists.column_int64(0) == 0) found.missing_tables.emplace_back(table);
  }
  return found;
}

bool store_holds_worker_duties(const std::filesystem::path& path, const std::optional<std::string>& worker_id) {
  Connection connection = open_store_connection(path, StoreAccess::kReadOnly, nullptr);
  // Any repo counts, but a job only while it is not final. With a worker id, ?1 is 0 and the row's
  // worker must equal it; without one, ?1 is 1 and rows of every worker match.
  auto query = connection.prepare(
      "SELECT EXISTS(SELECT 1 FROM records WHERE kind IN ('repos','jobs') AND (?1 OR "
      "json_extract(value,'$.worker') = ?2) AND (kind='repos' OR " +
      job_not_final_condition() + "))");
  query.bind(1, std::int64_t{worker_id ? 0 : 1});
  query.bind(2, worker_id.value_or(std::string()));
  return query.step() && query.column_int64(0) != 0;
}

void delete_drain_switch(const std::filesystem::path& path) {
  // Without the create flag, a missing store is an error and no empty file appears.
  Connection connection = open_store_connection(path, StoreAccess::kReadWrite, now_ms);
  delete_record(connection, kStateKind, kDrainStateId);
}

}  // namespace tarv
