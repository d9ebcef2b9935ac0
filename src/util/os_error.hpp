// Errors of the operating system, carrying errno so that callers can branch on
// the code (ENOENT, EWOULDBLOCK, ELOOP) rather than on the text.
#pragma once

#include <filesystem>
#include <string>

#include "util/error.hpp"

namespace tarv {

class OsError : public Error {
 public:
  // The message is the system's description of the code.
  explicit OsError(int code);
  // The system's description followed by a suffix (" at path …").
  OsError(int code, const std::string& suffix);
  int code() const noexcept { return code_; }

 private:
  int code_;
};

// The system's description of errno value code ("No such file or directory").
std::string os_error_text(int code);

// Throws OsError for the current errno.
[[noreturn]] void throw_last_os_error();

// The path as a C string for a system call. A path holding a NUL byte would be
// cut short by the kernel, so it is refused before anything is opened.
const char* system_path(const std::filesystem::path& path);

}  // namespace tarv
