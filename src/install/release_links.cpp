/*
 * Reads an installation's links, replaces them through a rename and restores what they held
 * before. activate_release records the old target in a LinkChange before it switches, and both
 * rollback functions compare the link's present target with that record before they touch
 * anything. They differ in strictness: rollback_activation throws when the link has moved on,
 * rollback_command_link returns quietly.
 */
#include "install/release_links.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "install/release_files.hpp"
#include "util/error.hpp"
#include "util/os_error.hpp"
#include "util/staging.hpp"

namespace tarv {

namespace fs = std::filesystem;

namespace {

void remove_link(const fs::path& link) {
  if (::unlink(system_path(link)) != 0) throw_last_os_error();
  // Removing the link changes an entry of its parent directory, so the parent is what gets synced.
  // A bare name such as "current" has an empty parent path, which stands for the working
  // directory.
  fs::path parent = link.parent_path();
  sync_directory(parent.empty() ? fs::path(".") : parent);
}

}  // namespace

std::optional<fs::path> read_replaceable_link(const fs::path& path) {
  struct stat info {};
  if (::lstat(system_path(path), &info) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw_last_os_error();
  }
  if (!S_ISLNK(info.st_mode)) throw Error("Refusing to replace non-symlink " + path.native());
  std::error_code error;
  fs::path target = fs::read_symlink(path, error);
  if (error) throw OsError(error.value());
  return target;
}

void replace_link_atomically(const fs::path& link, const fs::path& target) {
  fs::path parent = link.parent_path();
  if (parent.empty() || !link.has_filename()) throw Error("Symlink has no parent");
  if (parent.is_relative()) parent = absolute_path(parent);
  ensure_plain_directory(parent);

  // Leftovers with this prefix are cleared before the new staging directory exists; in the other
  // order the cleanup could reach the directory this call is about to use.
  remove_stale_staging(parent, ".tarv-link-");
  const StagingDirectory temp(parent, ".tarv-link-");
  const fs::path staged = temp.path() / "link";
  if (::symlink(system_path(target), system_path(staged)) != 0) throw_last_os_error();
  // The staged link lies below the same parent, so the rename swaps the entry in one step: a
  // reader finds the old target or the new one, not a gap between them.
  if (::rename(staged.c_str(), system_path(parent / link.filename())) != 0) throw_last_os_error();
  sync_directory(parent);
}

LinkChange activate_release(const fs::path& home, const fs::path& staged_executable) {
  const fs::path link = absolute_path(home) / "current";
  std::optional<fs::path> previous = read_replaceable_link(link);
  fs::path release = staged_executable.parent_path();
  if (release.empty()) throw Error("Executable has no parent");
  LinkChange change{link, release, previous};
  try {
    replace_link_atomically(link, release);
    return change;
  } catch (...) {
    std::exception_ptr switch_error = std::current_exception();
    // The switch can fail before or after the rename, and the link itself tells which: the
    // rollback runs only if it already points at release. Either way the caller gets the first
    // error, unless the rollback fails too.
    std::optional<fs::path> now = read_replaceable_link(link);
    if (!now || !same_path_components(*now, release)) std::rethrow_exception(switch_error);
    try {
      rollback_activation(change);
    } catch (...) {
      throw Error("Activation failed and rollback also failed", std::current_exception());
    }
    std::rethrow_exception(switch_error);
  }
}

void rollback_activation(const LinkChange& change) {
  std::optional<fs::path> now = read_replaceable_link(change.link);
  if (!now || !same_path_components(*now, change.new_target)) {
    throw Error("Tarv installation changed again; refusing rollback");
  }
  if (!change.previous_target) {
    remove_link(change.link);
  } else {
    replace_link_atomically(change.link, *change.previous_target);
  }
}

void rollback_command_link(const LinkChange& change) {
  struct stat info {};
  if (::lstat(system_path(change.link), &info) != 0) {
    if (errno == ENOENT) return;
    throw_last_os_error();
  }
  if (!S_ISLNK(info.st_mode)) return;
  std::error_code error;
  fs::path now = fs::read_symlink(change.link, error);
  if (error) throw OsError(error.value());
  if (!same_path_components(now, change.new_target)) return;
  if (!change.previous_target) {
    remove_link(change.link);
  } else if (!same_path_components(*change.previous_target, now)) {
    replace_link_atomically(change.link, *change.previous_target);
  }
}

}  // namespace tarv
