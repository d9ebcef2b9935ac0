/*
 * Creates uniquely named working directories that stay locked while in use, and sweeps away those
 * left behind. A StagingDirectory creates its directory, opens it and takes an exclusive flock,
 * which does not outlive the processes holding the descriptor. remove_stale_staging tries the same
 * lock without waiting and passes over a directory it cannot lock. A sweep can strike between
 * creation and locking, so the constructor checks its directory again once it has the lock.
 */
#include "util/staging.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "util/atomic_file.hpp"
#include "util/error.hpp"
#include "util/ids.hpp"
#include "util/os_error.hpp"

namespace tarv {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxTempDirAttempts = 65536;
constexpr int kMaxStagingAttempts = 100;
constexpr std::size_t kTempSuffixLength = 6;

// A symbolic link or a plain file fails to open, giving an empty descriptor; the constructor then
// reads errno to tell a vanished directory from a real failure.
UniqueFd open_directory_no_follow(const fs::path& path) {
  return UniqueFd(::open(system_path(path), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

void ensure_plain_directory(const fs::path& path) {
  create_private_directories(path);
  struct stat info {};
  // lstat looks at the link itself, so a symbolic link to a directory is refused as well.
  if (::lstat(system_path(path), &info) != 0) throw_last_os_error();
  if (!S_ISDIR(info.st_mode)) throw Error("Refusing non-directory or symlink " + path.native());
}

void sync_directory(const fs::path& path) {
  UniqueFd directory(::open(system_path(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory) throw_last_os_error();
  // Syncing a file does not make its name durable; the directory holding the entry needs its own
  // fsync.
  fsync_retrying(directory.get());
}

bool is_staging_name(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() != prefix.size() + kTempSuffixLength) return false;
  for (char c : name.substr(prefix.size())) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

fs::path create_temp_directory(const fs::path& parent, std::string_view prefix) {
  for (int attempt = 0; attempt < kMaxTempDirAttempts; ++attempt) {
    fs::path candidate = parent / (std::string(prefix) + random_alnum(6));
    // mkdir both tests and claims the name in one step, so two processes cannot get the same
    // directory. EEXIST only means another random suffix is needed.
    if (::mkdir(system_path(candidate), 0700) == 0) return candidate;
    if (errno != EEXIST) throw_last_os_error();
  }
  throw Error("too many temporary files exist");
}

void remove_tree_quietly(const fs::path& path) noexcept {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

StagingDirectory::StagingDirectory(const fs::path& parent, std::string_view prefix) {
  for (int attempt = 0;; ++attempt) {
    fs::path path = create_temp_directory(parent, prefix);
    UniqueFd hold = open_directory_no_follow(path);
    if (hold) {
      // Waits only while a sweep that found the directory unheld removes it.
      while (::flock(hold.get(), LOCK_EX) != 0) {
        if (errno != EINTR) throw OsError(errno, " at path " + path.native());
      }
      struct stat held {};
      struct stat named {};
      // The lock may have been won on a directory that a sweep has already deleted. Only when the
      // name still leads to the same device and inode is the held directory the one at the path;
      // otherwise a new one is made.
      if (::fstat(hold.get(), &held) == 0 && ::lstat(system_path(path), &named) == 0 &&
          held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
        path_ = std::move(path);
        hold_ = std::move(hold);
        return;
      }
    } else if (errno != ENOENT) {
      throw OsError(errno, " at path " + path.native());
    }
    // A concurrent sweep took it between its creation and the lock.
    if (attempt + 1 >= kMaxStagingAttempts) throw Error("too many temporary files exist");
  }
}

StagingDirectory::~StagingDirectory() {
  if (keep_) return;
  // Cleanup after the work is done or failed: a leftover hidden directory is
  // not worth replacing the command's own outcome. Removed before the lock
  // goes, so a sweep never sees it half gone.
  remove_tree_quietly(path_);
}

void remove_stale_staging(const fs::path& parent, std::string_view prefix,
                          const std::function<bool(const fs::path&)>& keep) {
  // Names are collected before anything is removed, since deleting entries during a directory
  // iteration may disturb it. A listing error ends the search quietly, and what was found so far
  // is still handled.
  std::vector<fs::path> candidates;
  std::error_code error;
  for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
    if (is_staging_name(it->path().filename().native(), prefix)) candidates.push_back(it->path());
  }
  for (const fs::path& path : candidates) {
    const UniqueFd hold = open_directory_no_follow(path);
    // Not a directory, gone, or in use by a live run.
    if (!hold || ::flock(hold.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // The callback is asked while the lock is held, and an empty one spares nothing. The lock
    // lasts until the removal is over, so a constructor waiting for it wakes to find its directory
    // gone and tries again.
    if (keep && keep(path)) continue;
    remove_tree_quietly(path);
  }
}

}  // namespace tarv
