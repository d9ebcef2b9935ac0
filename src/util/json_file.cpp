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
  std::string text;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_last_os_error();
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  try {
    return parse_json(text);
  } catch (...) {
    rethrow_with_context("Invalid JSON in " + path.native());
  }
}

}  // namespace tarv
