/*
 * Replaces a file whole by writing a locked temp file beside the target, syncing it and renaming
 * it over the target, and sweeps away temp files that killed writers left. Writer and sweep agree
 * through the shape of the temp name and an flock on the open file. Each takes the lock first and
 * then checks that the name still leads to the file it holds, since the other may have acted in
 * between.
 */
#include "util/atomic_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "util/ids.hpp"
#include "util/os_error.hpp"
#include "util/staging.hpp"
#include "util/unique_fd.hpp"

namespace tarv {

namespace {

constexpr int kMaxTempAttempts = 65536;

std::filesystem::path parent_or_dot(const std::filesystem::path& target) {
  auto parent = target.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

std::string temp_file_name() { return ".tarv-" + random_alnum(6) + ".tmp"; }

bool is_temp_file_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  return name.ends_with(kSuffix) && is_staging_name(name.substr(0, name.size() - kSuffix.size()), ".tarv-");
}

// Whether fd is still the file at path.
bool names_same_file(int fd, const std::filesystem::path& path) {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 && ::lstat(system_path(path), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

// An exclusive flock on a temp file just created; false when a sweep
// removed it before the lock was taken.
bool lock_own_temp(int fd, const std::filesystem::path& temp) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) throw OsError(errno, " at path " + temp.native());
  }
  return names_same_file(fd, temp);
}

}  // namespace

void create_private_directories(const std::filesystem::path& dir) {
  if (dir.empty()) return;
  const char* c_dir = system_path(dir);
  // Tries the whole path first and climbs only on ENOENT: with just "a" present, "a/b/c" fails,
  // the recursion makes "a/b", and the second mkdir makes "c".
  if (::mkdir(c_dir, 0700) == 0) return;
  int error = errno;
  if (error == ENOENT) {
    auto parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
      create_private_directories(parent);
      if (::mkdir(c_dir, 0700) == 0) return;
      error = errno;
    }
  }
  struct stat info {};
  // EEXIST also comes back when another process made the directory meanwhile. stat follows links,
  // so a link to a directory passes.
  if (error == EEXIST && ::stat(c_dir, &info) == 0 && S_ISDIR(info.st_mode)) return;
  throw OsError(error);
}

void write_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  system_path(target);
  std::filesystem::path dir = parent_or_dot(target);
  create_private_directories(dir);
  if (dir.is_relative()) {
    std::error_code error;
    auto cwd = std::filesystem::current_path(error);
    if (error) throw OsError(error.value());
    dir = cwd / dir;
  }

  UniqueFd file;
  std::filesystem::path temp;
  // Ends once a locked file is held. A taken name or a file lost to a sweep costs one attempt;
  // another open error throws at once.
  for (int attempt = 0; attempt < kMaxTempAttempts && !file; ++attempt) {
    temp = dir / temp_file_name();
    int fd = ::open(system_path(temp), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      file.reset(fd);
      // Held while it is written, so that remove_stale_temp_files leaves it;
      // a sweep that took it first removed it, and another name is tried.
      if (!lock_own_temp(file.get(), temp)) file.reset();
    } else if (errno != EEXIST) {
      throw_last_os_error();
    }
  }
  if (!file) throw Error("too many temporary files exist at path " + dir.native());

  try {
    write_all(file.get(), bytes, " at path " + temp.native());
    // The bytes must be on disk before the name changes, or a crash could leave the target naming
    // an incomplete file.
    if (::fsync(file.get()) != 0) throw_last_os_error();
    // A directory where the file belongs fails here: name it.
    if (::rename(system_path(temp), system_path(target)) != 0) throw OsError(errno, " at path " + target.native());
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  // Closing drops the lock, so it waits until the file has left its temp name behind.
  file.reset();

  // Makes the rename itself durable. A failure from here on throws although the target already has
  // the new content.
  UniqueFd directory(::open(system_path(dir), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory) throw_last_os_error();
  if (::fsync(directory.get()) != 0) throw_last_os_error();
}

void remove_stale_temp_files(const std::filesystem::path& dir) {
  // Listed first and removed afterwards, so that the directory does not change under the iterator.
  std::vector<std::filesystem::path> candidates;
  std::error_code error;
  for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    if (is_temp_file_name(it->path().filename().native())) candidates.push_back(it->path());
  }
  for (const std::filesystem::path& path : candidates) {
    const UniqueFd file(::open(system_path(path), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // Gone, not ours to open, or held by a live writer.
    if (!file || ::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;
    struct stat info {};
    // A writer may have renamed the file before the lock was won; the name then leads nowhere or
    // to another file, which must stay.
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || !names_same_file(file.get(), path)) continue;
    ::unlink(system_path(path));
  }
}

}  // namespace tarv
