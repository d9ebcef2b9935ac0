/*
 * Reads and writes the configuration, validating in both directions so that an invalid value
 * reaches neither the caller nor the disk.
 */
#include "config/config_file.hpp"

#include "config/validate_config.hpp"
#include "util/error.hpp"
#include "util/json_file.hpp"

namespace tarv {

std::filesystem::path config_file_path(const std::filesystem::path& home) { return home / "config.json"; }

Json load_config(const std::filesystem::path& home) {
  auto config = read_json_file(config_file_path(home));
  if (!config || config->is_null()) throw Error(kNotConfigured);
  normalize_json_numbers(*config);
  validate_config(*config);
  return std::move(*config);
}

void save_config(const std::filesystem::path& home, const Json& config) {
  validate_config(config);
  // normalize_json_numbers changes its argument in place, hence the copy of the const value.
  Json copy = config;
  write_json_file(config_file_path(home), normalize_json_numbers(copy));
}

}  // namespace tarv
