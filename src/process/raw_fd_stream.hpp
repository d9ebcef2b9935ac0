// RawFdStream: an inherited descriptor (standard input or output) used as an
// asynchronous byte stream. The descriptor is switched to non-blocking mode
// for the stream's lifetime and registered with the io_context's reactor;
// when epoll refuses it (EPERM: a regular file) the stream works without
// registration, retrying a would-block every 20 ms. Dropping the stream puts
// the descriptor's earlier file-status flags back; it never closes it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

namespace tarv {

class RawFdStream {
 public:
  RawFdStream(RawFdStream&&) noexcept;
  RawFdStream& operator=(RawFdStream&&) = delete;
  ~RawFdStream();  // restores the flags, deregisters

  int descriptor() const;
  bool registered() const;

  // Reads at most the buffer's size; 0 is the end of input (or an empty
  // buffer, which makes no system call). Interrupted reads are repeated; only
  // system errors other than EINTR and EAGAIN are thrown (OsError).
  boost::asio::awaitable<std::size_t> read_some(boost::asio::mutable_buffer buffer);
  // Writes what the system accepts (perhaps less than asked); an empty buffer
  // completes with 0 at once.
  boost::asio::awaitable<std::size_t> write_some(boost::asio::const_buffer buffer);

  struct State;

 private:
  friend RawFdStream open_raw_fd_stream(const boost::asio::any_io_executor& executor, int fd);
  explicit RawFdStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Wraps descriptor `fd` (0 for standard input, 1 for standard output). Throws
// OsError when its flags cannot be read or set or the reactor refuses it with
// anything but EPERM; the flags are then as they were.
RawFdStream open_raw_fd_stream(const boost::asio::any_io_executor& executor, int fd);

}  // namespace tarv
