/*
 * Wraps read, write and fsync in loops that hide short transfers and interrupted calls and turn
 * other failures into exceptions. The descriptor stays the caller's: nothing here opens or closes
 * one.
 */
#include "util/unique_fd.hpp"

#include <algorithm>
#include <cerrno>

#include "util/os_error.hpp"

namespace tarv {

std::string read_to_end(int fd, std::size_t limit) {
  std::string text;
  char buffer[65536];
  while (text.size() < limit) {
    // Asking for no more than is left keeps the result within limit. A result of exactly limit
    // bytes does not tell whether the input had more.
    std::size_t want = std::min(sizeof buffer, limit - text.size());
    ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_last_os_error();
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

void read_in_blocks(int fd, std::size_t block, const std::function<void(std::string_view)>& fn) {
  std::string buffer(block, '\0');
  while (true) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_last_os_error();
    }
    if (n == 0) return;
    // The view points into the buffer that the next read overwrites, so fn must copy what it wants
    // to keep.
    fn(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
}

void write_all(int fd, std::string_view bytes, const std::string& suffix) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OsError(errno, suffix);
    }
    if (n == 0) throw Error("failed to write whole buffer" + suffix);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void fsync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) throw_last_os_error();
  }
}

}  // namespace tarv
