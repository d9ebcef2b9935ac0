/*
 * Asks the kernel for the target of /proc/self/exe, with a larger buffer each time until it fits.
 */
#include "util/own_executable.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "util/os_error.hpp"

namespace tarv {

std::filesystem::path own_executable_path() {
  std::string buffer(256, '\0');
  while (true) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) throw OsError(errno, " at path /proc/self/exe");
    // readlink cuts a long target without an error, so a count of 256 in a 256-byte buffer may be
    // incomplete and is retried with 512.
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace tarv
