// JSON state files: written whole and atomically, read back with a clear
// error when the text is not JSON.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "util/bounded_read.hpp"
#include "util/json.hpp"

namespace tarv {

// A JSON string is its own bytes (no quotes, no line feed); any other value
// is pretty text with two-space indentation and one final line feed.
std::string json_file_text(const Json& value);

// Writes json_file_text(value) with write_file_atomically.
void write_json_file(const std::filesystem::path& path, const Json& value);

// The parsed file, or nullopt when it does not exist. A file over the limit
// throws FileTooLarge, other read failures OsError; text that is not JSON
// throws "Invalid JSON in {path}" with the reader's message as the cause.
std::optional<Json> read_json_file(const std::filesystem::path& path, std::size_t limit = kStateFileLimit);

}  // namespace tarv
