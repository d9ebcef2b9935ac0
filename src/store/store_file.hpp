// Statements that commands other than the running service run on a store
// file: the backup's copy and its check, setup's role-switch check and the
// update's removal of the drain switch. Each opens its own connection as
// open_store does (flags, busy timeout), so no SQL lives outside src/store.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/connection.hpp"
#include "util/error.hpp"

namespace tarv {

// Asked between SQLite's lock waits and during long statements; true ends
// the wait or the statement with SQLite's error.
using StopRequested = std::function<bool()>;

// How a connection to a store file is opened.
enum class StoreAccess {
  kCreate,     // read-write, the file created when missing (open_store)
  kReadWrite,  // read-write, the file must exist
  kReadOnly,
};

// Opens the file with the store's flags for that access; SQLite waits up to
// 5 seconds for another connection's lock. Throws NotRegularFile when the
// file, its "-wal" or its "-shm" is not a regular file, else SQLite's message
// followed by " at path {path}".
Connection open_store_connection(const std::filesystem::path& path, StoreAccess access, Clock clock);

// Throws NotRegularFile when the store file, its "-wal" or its "-shm" is
// anything but a regular file (missing ones pass).
void refuse_store_companions(const std::filesystem::path& path);

// Runs fn; an Error it throws that names no path (SQLite's own message) comes
// back with " at path {path}" added, so that a store failure names its store.
template <class Fn>
auto naming_store(const std::filesystem::path& path, Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const Error& e) {
    if (e.message().find(path.native()) != std::string::npos) throw;
    throw Error(e.message() + " at path " + path.native());
  }
}

// Copies the database at source into snapshot (which must not exist; it is
// created 0600 first, so the copy is never readable by others) with "VACUUM
// INTO" over a read-only connection that waits at most 5 seconds for a lock.
// Fails with "Invalid snapshot path" when snapshot is not valid UTF-8. A true
// `stop` ends the copy and its waits with SQLite's error.
void snapshot_store(const std::filesystem::path& source, const std::filesystem::path& snapshot,
                    const StopRequested& stop);

// What a read-only look at a store file found: whether SQLite's integrity
// check answered exactly "ok" and, when it did, which of the tables records,
// receipts and events are missing. SQLite's failures pass up; a true `stop`
// ends the check.
struct StoreFileCheck {
  bool intact = false;
  std::vector<std::string> missing_tables;
};
StoreFileCheck check_store_file(const std::filesystem::path& path, const StopRequested& stop);

// Whether the store file holds a repository or a job that is not final (a job
// in a state the program does not know counts as unfinished) of the worker
// `worker_id`, or of any worker when it is nullopt. Read-only.
bool store_holds_worker_duties(const std::filesystem::path& path, const std::optional<std::string>& worker_id);

// Deletes the drain switch record from the existing store file (a service that
// does not answer cannot clear it itself).
void delete_drain_switch(const std::filesystem::path& path);

}  // namespace tarv
