// The store inside a backup: a consistent copy taken while the service may
// write, and the checks a copy must pass before it is trusted.
#pragma once

#include <filesystem>

#include "async/cancellation_token.hpp"

namespace tarv {

// Copies the database at source into snapshot (which must not exist; it is
// created 0600 first, so the copy is never readable by others) with "VACUUM
// INTO" over a read-only connection with a 5-second busy timeout. Fails with
// "Invalid snapshot path" when snapshot is not valid UTF-8. A cancelled
// `stop` ends the copy and its waits with SQLite's error.
void snapshot_database(const std::filesystem::path& source, const std::filesystem::path& snapshot,
                       const CancellationToken& stop = {});

// Opens the file read-only; its integrity check must answer "ok" and the
// tables records, receipts and events must exist. SQLite's failures pass up;
// a cancelled `stop` ends the check.
void verify_backup_database(const std::filesystem::path& path, const CancellationToken& stop = {});

}  // namespace tarv
