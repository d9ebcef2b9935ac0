// The home directory that holds every file of the program.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tarv {

inline constexpr const char* kHomeEnvVar = "TARV_HOME";

// TARV_HOME when set and not empty, else HOME (or ".") joined with
// .local/share/tarv; made absolute against the current directory and
// normalised lexically. Never fails.
std::filesystem::path home_dir();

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
