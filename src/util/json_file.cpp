#include "util/json_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "util/atomic_file.hpp"
#include "util/os_error.hpp"
#include "util/unique_fd.hpp"

namespace tarv {

std::string json_file_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return pretty_json(value) + "\n";
}

void write_json_file(const std::filesystem::path& path, const Json& value) {
  write_file_atomically(path, json_file_text(value));
}

std::optional<Json> read_json_file(const std::filesystem::path& path) {
  UniqueFd file(::open(system_path(path), O_RDONLY | O_CLOEXEC));
  if (!file) {
    if (errno == ENOENT) return std::nullopt;
    throw_last_os_error();
  }
  std::string text = read_to_end(file.get());
  try {
    return parse_state_json(text);
  } catch (...) {
    rethrow_with_context("Invalid JSON in " + path.native());
  }
}

}  // namespace tarv
