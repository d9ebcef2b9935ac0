// An owned file descriptor, closed when the owner dies, and a whole-file read.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace tarv {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the descriptor held (a failing close is of no use to report).
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Reads until end of file or until limit bytes are held (an interrupted read
// is retried). Throws OsError.
std::string read_to_end(int fd, std::size_t limit);

// Reads to end of file in pieces of at most block bytes (an interrupted read
// is retried) and hands each to fn. Throws OsError.
void read_in_blocks(int fd, std::size_t block, const std::function<void(std::string_view)>& fn);

// Writes every byte (an interrupted write is retried). Throws OsError with the
// suffix after the system's text, or Error "failed to write whole buffer{suffix}"
// when a write accepts nothing.
void write_all(int fd, std::string_view bytes, const std::string& suffix = "");

// fsync, retried while it is interrupted. Throws OsError.
void fsync_retrying(int fd);

}  // namespace tarv
