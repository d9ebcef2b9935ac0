/*
 * Turns a Json value into file text, replaces the file atomically, and reads it back within a size
 * limit.
 */
#include "util/json_file.hpp"

#include "util/atomic_file.hpp"

namespace tarv {

std::string json_file_text(const Json& value) {
  // Such a file reads back only when the string's own bytes are JSON.
  if (value.is_string()) return value.get<std::string>();
  return pretty_json(value) + "\n";
}

void write_json_file(const std::filesystem::path& path, const Json& value) {
  write_file_atomically(path, json_file_text(value));
}

std::optional<Json> read_json_file(const std::filesystem::path& path, std::size_t limit) {
  std::optional<std::string> text = read_file_bounded(path, limit);
  if (!text) return std::nullopt;
  try {
    return parse_state_json(*text);
  } catch (...) {
    rethrow_with_context("Invalid JSON in " + path.native());
  }
}

}  // namespace tarv
