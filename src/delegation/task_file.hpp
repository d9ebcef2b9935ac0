// The delegated task record: its file (compact JSON, mode 0600, replaced
// atomically on every save) and the shape checks of a saved record and of
// its report.
#pragma once

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "util/json.hpp"

namespace tarv {

// The five state words of a task.
inline constexpr const char* kTaskQueued = "queued";
inline constexpr const char* kTaskRunning = "running";
inline constexpr const char* kTaskPaused = "paused";
inline constexpr const char* kTaskCompleted = "completed";
inline constexpr const char* kTaskSuperseded = "superseded";

// Writes a temporary "{id}.{random}.tmp" beside `path` (created new, 0600),
// syncs it, renames it over `path` and syncs the directory. On any failure the
// temporary file is removed and the failed step's OsError is thrown; the
// earlier file is never damaged. Runs on the blocking pool.
boost::asio::awaitable<void> save_delegated_task(std::filesystem::path path, Json task);
// The same, blocking.
void save_delegated_task_now(const std::filesystem::path& path, const Json& task);

bool validate_saved_delegated_task(const Json& task);
bool check_delegated_report(const Json& report);

// `session` is non-empty text.
bool has_usable_session(const Json& task);

}  // namespace tarv
