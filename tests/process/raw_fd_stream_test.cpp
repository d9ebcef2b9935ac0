/*
 * Drives a stream over a descriptor that the caller still owns, and checks what the stream does to
 * that descriptor. While the stream exists the descriptor is non-blocking; once the stream is gone
 * it is blocking again and still open. The inner blocks in the tests end the stream before those
 * checks. A plain thread with blocking calls works the other end of the pipe.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "async_support.hpp"
#include "process/raw_fd_stream.hpp"
#include "test_support.hpp"
#include "util/os_error.hpp"
#include "util/unique_fd.hpp"

namespace tarv {
namespace {

namespace asio = boost::asio;
using test::run_async;

bool non_blocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }
bool open_fd(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(RawFdStream, PipeIsRegisteredAndRestored) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  asio::io_context io;
  const std::string data(1 << 20, 'x');  // far more than the pipe holds: the writer waits for readiness
  std::string received;
  std::thread reader([&] {
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(read_end.get(), buffer, sizeof buffer)) > 0) received.append(buffer, n);
  });
  {
    auto stream = open_raw_fd_stream(io.get_executor(), write_end.get());
    EXPECT_TRUE(stream.registered());
    EXPECT_TRUE(non_blocking(write_end.get()));
    run_async(io, [&]() -> asio::awaitable<void> {
      EXPECT_EQ(co_await stream.write_some(asio::const_buffer(data.data(), 0)), 0u);
      std::size_t written = 0;
      // write_some may take only part of the data, so the loop moves on by the accepted count
      // until the whole 1 MiB is out.
      while (written < data.size()) {
        written += co_await stream.write_some(asio::buffer(data.data() + written, data.size() - written));
      }
    }());
  }
  EXPECT_FALSE(non_blocking(write_end.get()));
  EXPECT_TRUE(open_fd(write_end.get()));
  // Closing the only write end gives the reader its end of input; without this the join below
  // would never return.
  write_end.reset();
  reader.join();
  EXPECT_EQ(received.size(), data.size());

  // Reading end: data, then end of input once the writer is closed.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  read_end = UniqueFd(fds[0]);
  write_end = UniqueFd(fds[1]);
  {
    auto stream = open_raw_fd_stream(io.get_executor(), read_end.get());
    std::thread writer([&] {
      ASSERT_EQ(::write(write_end.get(), "hello", 5), 5);
      write_end.reset();
    });
    std::string text = run_async(io, [&]() -> asio::awaitable<std::string> {
      std::string all;
      // Three bytes cannot hold "hello", so it takes at least two reads, such as "hel" and "lo".
      char buffer[3];
      // An empty read also returns 0, the value that means end of input in the loop below, so it
      // is tried before the loop.
      EXPECT_EQ(co_await stream.read_some(asio::mutable_buffer(buffer, 0)), 0u);
      for (;;) {
        std::size_t n = co_await stream.read_some(asio::buffer(buffer));
        if (n == 0) break;
        all.append(buffer, n);
      }
      co_return all;
    }());
    writer.join();
    EXPECT_EQ(text, "hello");
  }
  EXPECT_FALSE(non_blocking(read_end.get()));
  EXPECT_TRUE(open_fd(read_end.get()));
}

TEST(RawFdStream, RegularFileWorksUnregistered) {
  test::TempDir dir;
  test::write_file(dir / "input", "line one\nline two\n");
  UniqueFd file(::open((dir / "input").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file);
  asio::io_context io;
  {
    auto stream = open_raw_fd_stream(io.get_executor(), file.get());
    // epoll refuses regular files, so reading has to work here without waiting for readiness.
    EXPECT_FALSE(stream.registered());
    EXPECT_TRUE(non_blocking(file.get()));
    std::string text = run_async(io, [&]() -> asio::awaitable<std::string> {
      std::string all;
      char buffer[4];
      for (;;) {
        std::size_t n = co_await stream.read_some(asio::buffer(buffer));
        if (n == 0) break;
        all.append(buffer, n);
      }
      co_return all;
    }());
    EXPECT_EQ(text, "line one\nline two\n");
  }
  EXPECT_FALSE(non_blocking(file.get()));
  EXPECT_TRUE(open_fd(file.get()));
}

TEST(RawFdStream, ClosedDescriptorFailsAndChangesNothing) {
  // Created before the pipe: it opens descriptors of its own, which could otherwise take the
  // numbers freed below and make them valid again.
  asio::io_context io;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  ::close(fds[1]);
  try {
    open_raw_fd_stream(io.get_executor(), fds[0]);
    ADD_FAILURE() << "a closed descriptor was wrapped";
  } catch (const OsError& e) {
    EXPECT_EQ(e.code(), EBADF);
  }
}

}  // namespace
}  // namespace tarv
