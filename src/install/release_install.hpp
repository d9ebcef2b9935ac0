// Installed releases: the installation lock, the staging of an executable into
// releases/VERSION-HASH16, and the installation of the running executable with
// its `current` link and command link.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "async/cancellation_token.hpp"
#include "util/runtime_lock.hpp"

namespace tarv {

// The largest executable a release may hold.
inline constexpr std::uint64_t kReleaseExecutableLimit = 536'870'912;

// TARV_BIN_DIR made absolute when set and not empty, else HOME/.local/bin as
// it stands; "HOME is not set" when HOME is needed and missing.
std::filesystem::path cli_bin_dir();

// The home made absolute (unchanged when that fails) joined with current/tarv:
// what the command link and the service unit run.
std::filesystem::path current_executable_path(const std::filesystem::path& home);

// install.lock in the home, a runtime lock of its own. The home must be a
// plain directory; install.lock and its guard, when present, regular files
// ("Installation lock is not a regular file").
RuntimeLockGuard acquire_install_lock(const std::filesystem::path& home);

// Copies the executable into releases/VERSION-HASH16/tarv (mode 0755) through
// a hidden ".install-XXXXXX" directory, or reuses that release when it holds
// the same build. The caller holds the installation lock, so every other
// ".install-" directory is a leftover and goes first. A cancelled `stop`
// ends the copy. Returns the staged executable's path.
std::filesystem::path stage_release(const std::filesystem::path& home, const std::filesystem::path& executable,
                                    std::string_view version, const CancellationToken& stop = {});

// Installs the executable as `version` under the installation lock: stages
// it, points `current` at it and the command link in bin_dir at
// current/tarv, undoing the switch of `current` when the command link fails.
// Refuses a home that holds another build and a command link that leads
// elsewhere. Returns current_executable_path(home).
std::filesystem::path install_release(const std::filesystem::path& home, const std::filesystem::path& executable,
                                      std::string_view version, const std::filesystem::path& bin_dir,
                                      const CancellationToken& stop = {});

// install_release of the running executable under the program's version into
// cli_bin_dir().
std::filesystem::path self_install(const std::filesystem::path& home, const CancellationToken& stop = {});

// Every single quote replaced by '"'"', for a path printed inside single
// quotes in a shell command.
std::string escape_single_quotes(std::string_view text);

}  // namespace tarv
