// config.json in the home directory: loaded and validated when a command
// starts, saved whole and atomically.
#pragma once

#include <filesystem>

#include "util/json.hpp"

namespace tarv {

inline constexpr const char* kNotConfigured = "Tarv is not configured. Run tarv setup.";

std::filesystem::path config_file_path(const std::filesystem::path& home);

// Reads, normalises the numbers of and validates config.json. A missing file
// (or one holding null) fails with kNotConfigured;
// read and JSON failures pass up unchanged.
Json load_config(const std::filesystem::path& home);

// Validates first and writes nothing when that fails; otherwise writes a copy
// with normalised numbers. The caller's value is not changed.
void save_config(const std::filesystem::path& home, const Json& config);

}  // namespace tarv
