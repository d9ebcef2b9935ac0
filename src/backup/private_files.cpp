/*
 * Looks up paths and creates owner-only files, turning failed system calls into OsError with the
 * path in the message.
 */
#include "backup/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "install/release_files.hpp"
#include "util/os_error.hpp"
#include "util/unique_fd.hpp"

namespace tarv {

bool file_exists(const std::filesystem::path& path, bool follow_links) {
  // With follow_links false a dangling link counts as existing; with true it gives ENOENT and so
  // false.
  struct stat info {};
  const int rc = follow_links ? ::stat(system_path(path), &info) : ::lstat(system_path(path), &info);
  if (rc == 0) return true;
  if (errno == ENOENT) return false;
  throw OsError(errno, " at path " + path.native());
}

void write_new_private_file(const std::filesystem::path& path, std::string_view bytes) {
  // The open stays outside the try block: when O_EXCL refuses an existing file, the unlink below
  // must not delete it.
  UniqueFd fd(::open(system_path(path), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) throw OsError(errno, " at path " + path.native());
  try {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw OsError(errno, " at path " + path.native());
      }
      // A write may take only part of the bytes; the loop goes on with the rest.
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd.get()) != 0) throw OsError(errno, " at path " + path.native());
    // release() gives up ownership first, so the destructor cannot close the same descriptor again
    // when close fails.
    if (::close(fd.release()) != 0) throw OsError(errno, " at path " + path.native());
  } catch (...) {
    ::unlink(path.c_str());
    throw;
  }
}

}  // namespace tarv
