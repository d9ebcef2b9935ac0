/*
 * Opens files without waiting on pipes or devices and reads them up to a byte limit. The kind of a
 * file is checked on the open descriptor, so the file checked is the file read;
 * refuse_unless_regular can only check the path, as it opens nothing itself. A missing file is an
 * ordinary result here, while other failures throw.
 */
#include "util/bounded_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "util/os_error.hpp"
#include "util/unique_fd.hpp"

namespace tarv {

FileTooLarge::FileTooLarge(const std::filesystem::path& path, std::size_t limit)
    : Error(fmt::format("File {} exceeds the {} limit", path.native(), byte_size_text(limit))) {}

NotRegularFile::NotRegularFile(const std::filesystem::path& path)
    : Error(fmt::format("{} is not a regular file", path.native())) {}

// Takes the largest unit that divides evenly: 65536 gives "64 KiB", but 1536 gives "1536 bytes".
std::string byte_size_text(std::size_t bytes) {
  constexpr std::size_t kKiB = 1024;
  if (bytes != 0 && bytes % (kKiB * kKiB) == 0) return fmt::format("{} MiB", bytes / (kKiB * kKiB));
  if (bytes != 0 && bytes % kKiB == 0) return fmt::format("{} KiB", bytes / kKiB);
  return fmt::format("{} bytes", bytes);
}

std::string read_fd_bounded(int fd, const std::filesystem::path& path, std::size_t limit) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) throw_last_os_error();
  // Refuses by size before reading. Files under /proc usually report size 0 and pass here, so the
  // check after the read is needed too.
  if (S_ISREG(info.st_mode) && static_cast<std::uintmax_t>(info.st_size) > limit) throw FileTooLarge(path, limit);
  // One byte past the limit is enough to refuse what keeps coming.
  std::string text = read_to_end(fd, limit + 1);
  // Exactly limit bytes pass: with a limit of 1000, up to 1001 are asked for and only the 1001st
  // refuses.
  if (text.size() > limit) throw FileTooLarge(path, limit);
  return text;
}

UniqueFd open_regular_file(const std::filesystem::path& path, int flags, FinalLink link, mode_t mode) {
  // O_NONBLOCK: opening a FIFO would otherwise wait for its other end; for a
  // regular file it changes nothing.
  flags |= O_NONBLOCK | O_CLOEXEC | (link == FinalLink::kRefuse ? O_NOFOLLOW : 0);
  UniqueFd file(::open(system_path(path), flags, mode));
  if (!file) {
    // ENXIO: a FIFO without a reader, or a device, opened for writing.
    if (errno == ENXIO || errno == EISDIR) throw NotRegularFile(path);
    // With O_CREAT, ENOENT means that a parent directory is missing, which is an error and not an
    // absent file.
    if (errno == ENOENT && (flags & O_CREAT) == 0) return file;
    throw OsError(errno, " at path " + path.native());
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) throw OsError(errno, " at path " + path.native());
  if (!S_ISREG(info.st_mode)) throw NotRegularFile(path);
  return file;
}

void refuse_unless_regular(const std::filesystem::path& path) {
  struct stat info {};
  // stat follows links, so a link whose target is missing gives ENOENT and passes.
  if (::stat(system_path(path), &info) != 0) {
    if (errno == ENOENT) return;
    throw OsError(errno, " at path " + path.native());
  }
  if (!S_ISREG(info.st_mode)) throw NotRegularFile(path);
}

std::optional<std::string> read_file_bounded(const std::filesystem::path& path, std::size_t limit,
                                             FinalLink link) {
  const UniqueFd file = open_regular_file(path, O_RDONLY, link);
  // A missing file gives nullopt, an empty one an empty string.
  if (!file) return std::nullopt;
  return read_fd_bounded(file.get(), path, limit);
}

}  // namespace tarv
