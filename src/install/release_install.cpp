/*
 * Puts an executable into a home as a release and makes it reachable through two links.
 * install_release takes the lock, refuses a foreign installation or command link, stages the file,
 * then switches `current` and after it the command link. The command link points at the path
 * through `current`, so switching `current` alone changes what the command runs. Checks that can
 * refuse come before staging, and cancellation is honoured only up to the first link switch. From
 * there a failure is answered by undoing both links.
 */
#include "install/release_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "install/release_files.hpp"
#include "install/release_links.hpp"
#include "install/release_version.hpp"
#include "util/bounded_read.hpp"
#include "util/error.hpp"
#include "util/home.hpp"
#include "util/ids.hpp"
#include "util/os_error.hpp"
#include "util/staging.hpp"
#include "util/unique_fd.hpp"
#include "util/version.hpp"

namespace tarv {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDifferentInstallation =
    "A different Tarv installation already exists. Use its tarv update command to upgrade, or its tarv setup "
    "command to continue onboarding. The installer has left it unchanged. A build from source updates it with "
    "scripts/update.";
constexpr const char* kUnexpectedRelease = "Existing Tarv release has unexpected contents";

// Own metadata of the path; false when nothing is there.
bool lstat_entry(const fs::path& path, struct stat& info) {
  if (::lstat(system_path(path), &info) == 0) return true;
  // Only a missing entry counts as absent; another error, such as a denied directory, must not
  // pass for a free path.
  if (errno == ENOENT) return false;
  throw_last_os_error();
}

// Copies source to a new file at target and returns the SHA-256 of the bytes
// written; the file ends with mode 0755 and synced.
std::string copy_executable(const fs::path& source, const fs::path& target, const CancellationToken& stop) {
  const UniqueFd in = open_regular_file(source, O_RDONLY);
  if (!in) throw OsError(ENOENT);
  UniqueFd out(::open(system_path(target), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!out) throw_last_os_error();
  Sha256Stream digest;
  // The digest is taken from the very bytes written, so the caller can compare it with an earlier
  // hash of the source.
  read_in_blocks(in.get(), 64 * 1024, [&](std::string_view block) {
    stop.check();
    digest.update(block);
    write_all(out.get(), block);
  });
  // fchmod, not the creation mode: the service's umask would take bits away.
  if (::fchmod(out.get(), 0755) != 0) throw_last_os_error();
  fsync_retrying(out.get());
  return digest.hex_digest();
}

// Runs an undo and words its outcome for the combined failure message.
template <class Fn>
std::optional<std::string> undo_outcome(Fn&& undo) {
  // Nothing escapes from here, so a failed first undo cannot keep the second from running. An
  // empty result means success.
  try {
    undo();
    return std::nullopt;
  } catch (...) {
    return error_with_causes(std::current_exception());
  }
}

}  // namespace

fs::path cli_bin_dir() {
  const char* bin_dir = std::getenv("TARV_BIN_DIR");
  if (bin_dir != nullptr && *bin_dir != '\0') return absolute_path(bin_dir);
  const char* user_home = std::getenv("HOME");
  if (user_home == nullptr) throw Error("HOME is not set");
  return fs::path(user_home) / ".local" / "bin";
}

fs::path current_executable_path(const fs::path& home) {
  fs::path base = home;
  try {
    base = absolute_path(home);
  } catch (const Error&) {
    // Left as given: the caller's own checks report the home.
  }
  return base / "current" / "tarv";
}

RuntimeLockGuard acquire_install_lock(const fs::path& home) {
  ensure_plain_directory(home);
  for (const char* name : {"install.lock", "install.lock.guard"}) {
    // lstat does not follow links, so a symbolic link in place of a lock file is refused as well.
    struct stat info {};
    if (lstat_entry(home / name, info) && !S_ISREG(info.st_mode)) {
      throw Error("Installation lock is not a regular file");
    }
  }
  return acquire_runtime_lock(home / "install.lock");
}

fs::path stage_release(const fs::path& home, const fs::path& executable, std::string_view version,
                       const CancellationToken& stop) {
  // Called for its exception alone: the version becomes part of a directory name below, so it has
  // to be well formed first.
  parse_release_version(version);
  struct stat info {};
  // stat follows links, which self_install needs, since /proc/self/exe is a symbolic link.
  if (::stat(system_path(executable), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 1 ||
      static_cast<std::uint64_t>(info.st_size) > kReleaseExecutableLimit) {
    throw Error("Tarv executable must be a nonempty regular file within the release size limit");
  }
  const fs::path releases = absolute_path(home) / "releases";
  ensure_plain_directory(releases);
  remove_stale_staging(releases, ".install-");
  const std::string digest = file_sha256_hex(executable, stop);
  // Version 1.2.3 with a digest starting 0123456789abcdef gives "1.2.3-0123456789abcdef", so two
  // builds of one version normally get separate directories.
  const fs::path release = releases / fmt::format("{}-{}", version, digest.substr(0, 16));
  const fs::path staged = release / "tarv";

  struct stat existing {};
  if (lstat_entry(release, existing)) {
    if (!S_ISDIR(existing.st_mode)) throw Error(kUnexpectedRelease);
    struct stat file {};
    // A release directory without its executable is an error; it is not filled in again.
    if (::lstat(system_path(staged), &file) != 0) throw_last_os_error();
    // The name holds only 16 digits of the digest, so the full digest of the stored file decides
    // whether it may be reused.
    if (!S_ISREG(file.st_mode) || file_sha256_hex(staged) != digest) throw Error(kUnexpectedRelease);
    return staged;
  }

  StagingDirectory staging(releases, ".install-");
  // The source is read twice, once to name the release and once to copy it; a difference means it
  // was modified in between.
  if (copy_executable(executable, staging.path() / "tarv", stop) != digest) {
    throw Error("Tarv executable changed during installation");
  }
  // The staged directory is synced before the rename and the parent after it, so the release name
  // should not outlive a crash with its contents missing.
  sync_directory(staging.path());
  stop.check();
  if (::rename(staging.path().c_str(), system_path(release)) != 0) throw_last_os_error();
  staging.keep();  // it is the release now
  sync_directory(releases);
  return staged;
}

fs::path install_release(const fs::path& home, const fs::path& executable, std::string_view version,
                         const fs::path& bin_dir, const CancellationToken& stop) {
  // Held until the function returns, so staging, both link switches and any rollback happen under
  // one lock.
  RuntimeLockGuard lock = acquire_install_lock(home);

  struct stat info {};
  // Looks at the link itself, so a dangling `current` counts as an installation too. Its digest
  // then stays empty, equals no real digest, and the install is refused.
  if (lstat_entry(home / "current", info)) {
    std::string installed;
    try {
      installed = file_sha256_hex(current_executable_path(home), stop);
    } catch (const OsError& e) {
      if (e.code() != ENOENT) throw;
    }
    if (installed != file_sha256_hex(executable, stop)) throw Error(kDifferentInstallation);
  }

  // Link targets are stored as text, and a relative one is read from the link's own directory, not
  // from the current one. Hence both links are built from absolute paths.
  const fs::path absolute_home = absolute_path(home);
  const fs::path command_link = absolute_path(bin_dir) / "tarv";
  const fs::path link_target = current_executable_path(absolute_home);
  // Kept from before any change, because the rollback needs the old target; empty means there is
  // no link to restore.
  std::optional<fs::path> previous_command = read_replaceable_link(command_link);
  if (previous_command) {
    // A relative target starts at the link's directory: "../x/tarv" in /a/bin/tarv means
    // /a/x/tarv.
    fs::path resolved = previous_command->is_relative() ? command_link.parent_path() / *previous_command
                                                        : *previous_command;
    // The same installation reached through another spelling of the home
    // (an earlier install through a link above it) is this one.
    if (!same_path_components(absolute_path(resolved), link_target) &&
        real_path_as_far_as_exists(absolute_path(resolved)) != real_path_as_far_as_exists(link_target)) {
      throw Error("Refusing to replace unrelated executable " + command_link.native());
    }
  }
  // The result is not used, but an exception from this call ends the install before anything is
  // staged.
  read_replaceable_link(absolute_home / "current");

  const fs::path staged = stage_release(absolute_home, executable, version, stop);
  // The link switches are short and undo themselves: once begun, finished.
  stop.check();
  const LinkChange activation = activate_release(absolute_home, staged);
  try {
    replace_link_atomically(command_link, link_target);
  } catch (...) {
    const std::exception_ptr link_error = std::current_exception();
    const LinkChange command_change{command_link, link_target, previous_command};
    // The undos run in reverse order of the switches, command link first. Both are tried whatever
    // the first one yields.
    std::optional<std::string> command_undo = undo_outcome([&] { rollback_command_link(command_change); });
    std::optional<std::string> current_undo = undo_outcome([&] { rollback_activation(activation); });
    // After a full rollback the original error goes on unchanged; the combined message appears
    // only when at least one undo failed.
    if (!command_undo && !current_undo) std::rethrow_exception(link_error);
    throw Error(fmt::format("Installation failed: {}. CLI link rollback: {}. Current release rollback: {}",
                            error_with_causes(link_error), command_undo.value_or("succeeded"),
                            current_undo.value_or("succeeded")));
  }
  return link_target;
}

fs::path self_install(const fs::path& home, const CancellationToken& stop) {
  // The running image itself, even when its file has been replaced or moved.
  const fs::path running = "/proc/self/exe";
  return install_release(home, running, kVersion, cli_bin_dir(), stop);
}

std::string escape_single_quotes(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\'') {
      // Closes the quoted string, adds a quote inside double quotes and opens the string again:
      // it's becomes it'"'"'s, which the shell joins into one word.
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace tarv
