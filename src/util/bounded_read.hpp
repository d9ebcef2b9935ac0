// Whole-file reads that stop at a limit fitting the file's kind, so that a
// huge, sparse or endless file (/dev/zero, a pipe, a file that grows) never
// makes this process hold more than the limit.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "util/error.hpp"

namespace tarv {

// State files (config.json, worker-status.json, session and task files) and
// PEM keys are small documents.
inline constexpr std::size_t kStateFileLimit = 1024 * 1024;

// "File {path} exceeds the {limit} limit": names the file and the limit and
// quotes none of the file's bytes.
class FileTooLarge : public Error {
 public:
  FileTooLarge(const std::filesystem::path& path, std::size_t limit);
};

// "4 MiB", "64 KiB" or "1000 bytes".
std::string byte_size_text(std::size_t bytes);

// The rest of fd, at most limit bytes. A regular file larger than the limit
// is refused by its size before any read; anything else once limit + 1 bytes
// have arrived. Throws FileTooLarge, or OsError for a failing read.
std::string read_fd_bounded(int fd, const std::filesystem::path& path, std::size_t limit);

// The whole file at path, or nullopt when it does not exist; otherwise as
// read_fd_bounded. A failing open throws OsError.
std::optional<std::string> read_file_bounded(const std::filesystem::path& path, std::size_t limit);

}  // namespace tarv
