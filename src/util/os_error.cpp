#include "util/os_error.hpp"

#include <cerrno>
#include <cstring>

namespace tarv {

std::string os_error_text(int code) {
  char buffer[256];
  // GNU strerror_r returns a pointer that may or may not be the buffer.
  return ::strerror_r(code, buffer, sizeof buffer);
}

OsError::OsError(int code) : Error(os_error_text(code)), code_(code) {}

OsError::OsError(int code, const std::string& suffix)
    : Error(os_error_text(code) + suffix), code_(code) {}

void throw_last_os_error() { throw OsError(errno); }

const char* system_path(const std::filesystem::path& path) {
  const std::string& native = path.native();
  if (native.find('\0') != std::string::npos) {
    throw OsError(EINVAL, " (file name contained an unexpected NUL byte)");
  }
  return native.c_str();
}

}  // namespace tarv
