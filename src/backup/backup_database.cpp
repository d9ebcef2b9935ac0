#include "backup/backup_database.hpp"

#include <sqlite3.h>

#include <array>
#include <chrono>
#include <string_view>
#include <thread>

#include "store/sqlite.hpp"
#include "util/error.hpp"
#include "util/private_files.hpp"
#include "util/unicode.hpp"

namespace tarv {

namespace {

constexpr auto kBusyLimit = std::chrono::seconds(5);
constexpr auto kBusyPause = std::chrono::milliseconds(10);
constexpr int kProgressSteps = 1000;

// SQLite's busy timeout, with the stop looked at between its pauses.
struct BusyWait {
  const CancellationToken* stop;
  std::chrono::steady_clock::time_point deadline;
};

int wait_while_busy(void* context, int count) {
  auto* wait = static_cast<BusyWait*>(context);
  const auto now = std::chrono::steady_clock::now();
  if (count == 0) wait->deadline = now + kBusyLimit;
  if (wait->stop->is_cancelled() || now >= wait->deadline) return 0;
  std::this_thread::sleep_for(kBusyPause);
  return 1;
}

int sqlite_stop_requested(void* context) {
  return static_cast<const CancellationToken*>(context)->is_cancelled() ? 1 : 0;
}

// The connection and the stop's handlers; `busy` must outlive the connection.
Connection open_read_only(const std::filesystem::path& path, const CancellationToken& stop, BusyWait& busy) {
  Connection connection(path.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  busy.stop = &stop;
  if (sqlite3_busy_handler(connection.handle(), &wait_while_busy, &busy) != SQLITE_OK) connection.fail();
  sqlite3_progress_handler(connection.handle(), kProgressSteps, &sqlite_stop_requested,
                           const_cast<CancellationToken*>(&stop));
  return connection;
}

}  // namespace

void snapshot_database(const std::filesystem::path& source, const std::filesystem::path& snapshot,
                       const CancellationToken& stop) {
  BusyWait busy{};
  Connection connection = open_read_only(source, stop, busy);
  if (!is_valid_utf8(snapshot.native())) throw Error("Invalid snapshot path");
  // SQLite would create the copy with the umask's mode; an empty file is
  // what VACUUM INTO accepts in its place.
  write_new_private_file(snapshot, "");
  connection.execute("VACUUM INTO ?1", snapshot.native());
}

void verify_backup_database(const std::filesystem::path& path, const CancellationToken& stop) {
  BusyWait busy{};
  Connection connection = open_read_only(path, stop, busy);
  {
    Statement check = connection.prepare("PRAGMA integrity_check");
    if (!check.step() || check.column_text(0) != "ok" || check.step()) {
      throw Error("Backup database integrity check failed");
    }
  }
  static constexpr std::array<std::string_view, 3> kTables = {"records", "receipts", "events"};
  for (std::string_view table : kTables) {
    Statement exists =
        connection.prepare("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1)");
    exists.bind(1, table);
    if (!exists.step() || exists.column_int64(0) == 0) {
      throw Error("Backup database is missing " + std::string(table));
    }
  }
}

}  // namespace tarv
