#include "util/unique_fd.hpp"

#include <algorithm>
#include <cerrno>

#include "util/os_error.hpp"

namespace tarv {

std::string read_to_end(int fd, std::size_t limit) {
  std::string text;
  char buffer[65536];
  while (text.size() < limit) {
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

}  // namespace tarv
