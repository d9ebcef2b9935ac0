#include "util/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <string>

#include "util/bounded_read.hpp"
#include "util/os_error.hpp"
#include "util/secret.hpp"
#include "util/unique_fd.hpp"

namespace tarv {

bool file_exists(const std::filesystem::path& path, bool follow_links) {
  struct stat info {};
  const int rc = follow_links ? ::stat(system_path(path), &info) : ::lstat(system_path(path), &info);
  if (rc == 0) return true;
  if (errno == ENOENT) return false;
  throw OsError(errno, " at path " + path.native());
}

void write_new_private_file(const std::filesystem::path& path, std::string_view bytes) {
  UniqueFd fd(::open(system_path(path), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) throw OsError(errno, " at path " + path.native());
  try {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw OsError(errno, " at path " + path.native());
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd.get()) != 0) throw OsError(errno, " at path " + path.native());
    if (::close(fd.release()) != 0) throw OsError(errno, " at path " + path.native());
  } catch (...) {
    ::unlink(path.c_str());
    throw;
  }
}

int rename_noreplace_call(const char* from, const char* to) {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

void move_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to,
                            RenameNoReplace rename) {
  if (rename(system_path(from), system_path(to)) == 0) return;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) throw OsError(errno, " at path " + to.native());
  if (::link(system_path(from), system_path(to)) != 0) throw OsError(errno, " at path " + to.native());
  // The file is in place whole; a second name left at `from` is for the
  // caller's cleanup, not a reason to report the move as failed.
  ::unlink(system_path(from));
}

namespace {

bool file_or_pipe(const struct stat& info) { return S_ISREG(info.st_mode) || S_ISFIFO(info.st_mode); }

}  // namespace

std::string read_private_input(const std::filesystem::path& path, std::size_t limit, const Error& too_large,
                               InputSource source) {
  struct stat info {};
  // Looked at before the open, which a device may answer (or wait on); a
  // missing file is left to the open to report.
  if (source == InputSource::kOperatorFileOrPipe && ::stat(system_path(path), &info) == 0 && !file_or_pipe(info)) {
    throw NotRegularFile(path);
  }
  UniqueFd fd = source == InputSource::kOwnFile ? open_regular_file(path, O_RDONLY)
                                                : UniqueFd(::open(system_path(path), O_RDONLY | O_CLOEXEC));
  // The only failure left without a throw is a missing file (or, for the
  // operator's path, any failing open): errno still holds it.
  if (!fd) throw OsError(errno, " at path " + path.native());
  if (::fstat(fd.get(), &info) != 0) throw OsError(errno, " at path " + path.native());
  // What was swapped in between the look and the open.
  if (source == InputSource::kOperatorFileOrPipe && !file_or_pipe(info)) throw NotRegularFile(path);
  if (static_cast<std::uintmax_t>(info.st_size) > limit) throw too_large;

  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(info.st_size) + 1);
  try {
    char chunk[65536];
    while (true) {
      // One byte past the limit is enough to refuse: /dev/zero is never read whole.
      const std::size_t want = std::min(sizeof chunk, limit - bytes.size() + 1);
      const ssize_t n = ::read(fd.get(), chunk, want);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw OsError(errno, " at path " + path.native());
      }
      if (n == 0) break;
      bytes.append(chunk, static_cast<std::size_t>(n));
      OPENSSL_cleanse(chunk, static_cast<std::size_t>(n));
      if (bytes.size() > limit) throw too_large;
    }
  } catch (...) {
    wipe_string(bytes);
    throw;
  }
  return bytes;
}

}  // namespace tarv
