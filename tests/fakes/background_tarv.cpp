/*
 * Runs a child process for a test while a reader thread drains both of its output pipes, so that
 * the child cannot block on a full pipe. The collected text and the closed flag are shared with
 * that thread under mutex_; the pid and exit state are not touched by it. The child is reaped
 * once, by wait_exit or else by the destructor, and the thread is joined only after that, since it
 * runs until both pipes are closed.
 */
#include "fakes/background_tarv.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "fakes/tarv_process.hpp"

namespace tarv::test {

BackgroundTarv::BackgroundTarv(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  start(spawn_tarv(args, env));
}

BackgroundTarv::BackgroundTarv(const std::string& program, const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& env) {
  start(spawn_program(program, args, env));
}

void BackgroundTarv::start(const SpawnedTarv& spawned) {
  pid_ = spawned.pid;
  reader_ = std::thread([this, out = spawned.out_fd, err = spawned.err_fd] { collect(out, err); });
}

BackgroundTarv::~BackgroundTarv() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (reader_.joinable()) reader_.join();
}

void BackgroundTarv::collect(int out_fd, int err_fd) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out_, &err_};
  int open_count = 2;
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        std::lock_guard lock(mutex_);
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        // poll ignores a negative descriptor, so a finished stream stays in the array without
        // waking the loop again.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  std::lock_guard lock(mutex_);
  streams_closed_ = true;
}

std::string BackgroundTarv::out() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string BackgroundTarv::err() const {
  std::lock_guard lock(mutex_);
  return err_;
}

bool BackgroundTarv::wait_for_output(const std::string& text, std::chrono::milliseconds deadline) {
  bool found = false;
  eventually(
      [&] {
        std::lock_guard lock(mutex_);
        found = out_.find(text) != std::string::npos;
        // Closed streams end the wait early, as no more text can come. The search runs first under
        // the same lock, so text that arrived just before the close still counts.
        return found || streams_closed_;
      },
      deadline);
  return found;
}

void BackgroundTarv::signal(int number) const { ::kill(pid_, number); }

int BackgroundTarv::wait_exit(std::chrono::milliseconds deadline) {
  if (!reaped_) {
    int status = 0;
    bool ended = eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, deadline);
    if (!ended) {
      ADD_FAILURE() << "tarv did not end in time; output: " << out() << err();
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    // Later calls return the kept status: once reaped, the pid may belong to another process.
    reaped_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // After this join, out() and err() hold everything the reader collected.
  if (reader_.joinable()) reader_.join();
  return status_;
}

}  // namespace tarv::test
