/*
 * Drives a child process through three pipes. send() writes its input, read_line() cuts its output
 * into lines, and drain_err() gathers standard error along the way into err_. A typical run sends
 * requests, closes the input, then calls wait_exit() for the status and the complete error text.
 * The destructor cleans up when a test leaves early.
 */
#include "fakes/mcp_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "fakes/tarv_process.hpp"

namespace tarv::test {

McpSession::McpSession(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  ::signal(SIGPIPE, SIG_IGN);  // the server may end while a test still writes
  SpawnedTarv spawned = spawn_tarv_with_input_pipe(args, env);
  pid_ = spawned.pid;
  in_fd_ = spawned.in_fd;
  out_fd_ = spawned.out_fd;
  err_fd_ = spawned.err_fd;
  ::fcntl(err_fd_, F_SETFL, ::fcntl(err_fd_, F_GETFL) | O_NONBLOCK);
}

// After wait_exit() has reaped the child its pid may belong to another process, so reaped_ guards
// the kill.
McpSession::~McpSession() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_fd_, out_fd_, err_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

// A write may take part of the bytes, so the loop continues with the rest and collects standard
// error between writes.
bool McpSession::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(in_fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
    drain_err();
  }
  return true;
}

// Stops at the end of the pipe or when nothing is waiting; the constructor made this descriptor
// non-blocking, or the loop would hang on a quiet server.
void McpSession::drain_err() {
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(err_fd_, buffer, sizeof buffer)) > 0) err_.append(buffer, static_cast<std::size_t>(n));
}

std::optional<std::string> McpSession::read_line(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    // Serves buffered lines before reading again: with "a\nb" buffered it returns "a" and keeps
    // "b" for the next call.
    if (auto feed = out_buffer_.find('\n'); feed != std::string::npos) {
      std::string line = out_buffer_.substr(0, feed);
      out_buffer_.erase(0, feed + 1);
      return line;
    }
    // Worked out anew on each pass, so output that trickles in without a line feed cannot extend
    // the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ADD_FAILURE() << "no reply line before the deadline";
      return std::nullopt;
    }
    pollfd fd{out_fd_, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[65536];
    ssize_t n = ::read(out_fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (!out_buffer_.empty()) ADD_FAILURE() << "output ends without a line feed: " << out_buffer_;
      return std::nullopt;
    }
    out_buffer_.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string McpSession::request(const Json& message) {
  send(compact_json(message) + "\n");
  // The end of output and a missed deadline both come back as "".
  return read_line().value_or("");
}

void McpSession::close_input() {
  if (in_fd_ >= 0) ::close(in_fd_);
  // Marks the descriptor as closed, so that neither a second call nor the destructor closes it
  // again.
  in_fd_ = -1;
}

int McpSession::wait_exit(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  int status = 0;
  for (;;) {
    // Emptied on every pass, since a child blocked on a full error pipe would never exit.
    drain_err();
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() > until) {
      ADD_FAILURE() << "tarv _inspection-mcp did not exit before the deadline";
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    pollfd fd{err_fd_, POLLIN, 0};
    ::poll(&fd, 1, 10);
  }
  reaped_ = true;
  // Picks up what the child wrote between the last drain and its exit.
  drain_err();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tarv::test
