#include "backup/backup_database.hpp"

#include <sqlite3.h>

#include <array>
#include <string_view>

#include "store/sqlite.hpp"
#include "util/error.hpp"
#include "util/unicode.hpp"

namespace tarv {

namespace {

Connection open_read_only(const std::filesystem::path& path) {
  return Connection(path.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
}

}  // namespace

void snapshot_database(const std::filesystem::path& source, const std::filesystem::path& snapshot) {
  Connection connection = open_read_only(source);
  if (sqlite3_busy_timeout(connection.handle(), 5000) != SQLITE_OK) connection.fail();
  if (!is_valid_utf8(snapshot.native())) throw Error("Invalid snapshot path");
  connection.execute("VACUUM INTO ?1", snapshot.native());
}

void verify_backup_database(const std::filesystem::path& path) {
  Connection connection = open_read_only(path);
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
