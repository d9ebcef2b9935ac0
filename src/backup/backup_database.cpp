/*
 * Copies a store into a snapshot and checks such a copy, leaving both jobs to the store file
 * helpers and turning a failed check into an Error.
 */
#include "backup/backup_database.hpp"

#include <string>

#include "store/store_file.hpp"
#include "util/error.hpp"

namespace tarv {

void snapshot_database(const std::filesystem::path& source, const std::filesystem::path& snapshot,
                       const CancellationToken& stop) {
  snapshot_store(source, snapshot, [&stop] { return stop.is_cancelled(); });
}

void verify_backup_database(const std::filesystem::path& path, const CancellationToken& stop) {
  const StoreFileCheck check = check_store_file(path, [&stop] { return stop.is_cancelled(); });
  if (!check.intact) throw Error("Backup database integrity check failed");
  // Only the first missing table is named, even when several are absent.
  if (!check.missing_tables.empty()) throw Error("Backup database is missing " + check.missing_tables.front());
}

}  // namespace tarv
