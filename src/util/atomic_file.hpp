// Whole-file replacement: a reader finds the old or the new content, never a
// part, and a crash leaves at most a ".tarv-*.tmp" file beside the target.
#pragma once

#include <filesystem>
#include <string_view>

namespace tarv {

// Creates the directory and every missing ancestor with mode 0700; existing
// directories are left as they are. Throws OsError.
void create_private_directories(const std::filesystem::path& dir);

// Writes the bytes to a fresh ".tarv-XXXXXX.tmp" (mode 0600, held under an
// exclusive flock until it is renamed) in the target's directory, syncs it,
// renames it over the target and syncs the directory.
// Missing parent directories are created with mode 0700. Throws OsError, or
// Error "too many temporary files exist at path {dir}".
void write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// Removes the ".tarv-XXXXXX.tmp" files in dir that no writer holds: those
// of a write that was killed. Failures are ignored.
void remove_stale_temp_files(const std::filesystem::path& dir);

}  // namespace tarv
