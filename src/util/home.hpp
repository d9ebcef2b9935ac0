// The home directory that holds every file of the program.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tarv {

inline constexpr const char* kHomeEnvVar = "TARV_HOME";

// The home that every command works in: spelt_home_dir() with its links
// resolved as far as it exists (Codex refuses a file path that runs through a
// link, and retention descends into real directories only). Never fails.
std::filesystem::path home_dir();

// TARV_HOME when set and not empty, else HOME (or ".") joined with
// .local/share/tarv; made absolute against the current directory and
// normalised lexically, links kept. Never fails.
std::filesystem::path spelt_home_dir();

// The home as the environment spells it when `home` is the home this
// environment resolves to, else `home`: what names the installation to the
// operator and to systemd (the unit's name and TARV_HOME) keeps the spelling
// it always had.
std::filesystem::path home_as_spelt(const std::filesystem::path& home);

// An absolute path with every link resolved as far as the path exists, the
// part that does not exist yet appended as spelt. A path that cannot be
// resolved (a relative one, no permission, a loop, a file on the way) is
// returned as given. Never fails.
std::filesystem::path real_path_as_far_as_exists(const std::filesystem::path& path);

// real_path_as_far_as_exists with ".", "..", "//" and a final "/" folded
// away: two spellings of one place compare equal, so that a link, "x/.." or a
// final "/" cannot hide a directory. For comparing, not for handing on.
std::filesystem::path comparable_path(const std::filesystem::path& path);

// home_dir from explicit inputs (nullopt: variable unset, or no current
// directory).
std::filesystem::path resolve_home_dir(const std::optional<std::string>& tarv_home,
                                       const std::optional<std::string>& home,
                                       const std::optional<std::filesystem::path>& cwd);

// Drops "." components and lets ".." remove the last kept component (never
// above the root). Links are not resolved.
std::filesystem::path normalize_path_lexically(const std::filesystem::path& path);

// Sets TARV_HOME in a child's environment map to the path, byte for byte.
template <class EnvMap>
EnvMap& set_home_env(EnvMap& env, const std::filesystem::path& home) {
  env.insert_or_assign(kHomeEnvVar, home.native());
  return env;
}

}  // namespace tarv
