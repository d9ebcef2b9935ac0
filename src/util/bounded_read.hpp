// Whole-file reads that stop at a limit fitting the file's kind, so that a
// huge, sparse or endless file (/dev/zero, a pipe, a file that grows) never
// makes this process hold more than the limit, and a pipe or device where a
// state file belongs never makes it wait.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include <sys/types.h>

#include "util/error.hpp"
#include "util/unique_fd.hpp"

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

// "{path} is not a regular file": a pipe, device, socket or directory where
// a file is read whole.
class NotRegularFile : public Error {
 public:
  explicit NotRegularFile(const std::filesystem::path& path);
};

// "4 MiB", "64 KiB" or "1000 bytes".
std::string byte_size_text(std::size_t bytes);

// The rest of fd, at most limit bytes; fd may be a pipe or a /proc file. A
// regular file larger than the limit is refused by its size before any read;
// anything else once limit + 1 bytes have arrived. Throws FileTooLarge, or
// OsError for a failing read.
std::string read_fd_bounded(int fd, const std::filesystem::path& path, std::size_t limit);

enum class FinalLink { kFollow, kRefuse };

// Every file tarv opens itself goes through here. Opens path with flags
// (O_RDONLY, or O_WRONLY | O_APPEND | O_CREAT with mode) without waiting: a
// FIFO has no reader or writer to wait for, and whatever is not a regular
// file throws NotRegularFile before a byte moves. Returns no descriptor when
// nothing is at path and flags do not create it. With FinalLink::kRefuse a
// symbolic link as the last component fails the open (ELOOP). A failing open
// throws OsError naming the path.
UniqueFd open_regular_file(const std::filesystem::path& path, int flags, FinalLink link = FinalLink::kFollow,
                           mode_t mode = 0600);

// For files that another library opens (SQLite's store and its companions):
// throws NotRegularFile when something other than a regular file is at path,
// links followed; nothing there passes.
void refuse_unless_regular(const std::filesystem::path& path);

// The whole regular file at path (every state file is read here), or nullopt
// when it does not exist. It is opened without waiting (a FIFO has no writer
// to wait for) and anything but a regular file throws NotRegularFile before a
// byte is read; otherwise as read_fd_bounded. With FinalLink::kRefuse a
// symbolic link as the last component fails the open (ELOOP). A failing open
// throws OsError.
std::optional<std::string> read_file_bounded(const std::filesystem::path& path, std::size_t limit,
                                             FinalLink link = FinalLink::kFollow);

}  // namespace tarv
