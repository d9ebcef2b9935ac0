// The store inside a backup: a consistent copy taken while the service may
// write, and the checks a copy must pass before it is trusted.
#pragma once

#include <filesystem>

namespace tarv {

// Copies the database at source into snapshot (which must not exist) with
// "VACUUM INTO" over a read-only connection with a 5-second busy timeout.
// Fails with "Invalid snapshot path" when snapshot is not valid UTF-8.
void snapshot_database(const std::filesystem::path& source, const std::filesystem::path& snapshot);

// Opens the file read-only; its integrity check must answer "ok" and the
// tables records, receipts and events must exist. SQLite's failures pass up.
void verify_backup_database(const std::filesystem::path& path);

}  // namespace tarv
