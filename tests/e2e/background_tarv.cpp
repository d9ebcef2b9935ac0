/*
 * Runs the tarv program as a child process while a thread gathers its output, so a test can watch
 * it, signal it and collect its exit code. The constructor connects the child's stdout and stderr
 * to two pipes, and the thread appends what arrives to strings guarded by a mutex. Waiting for the
 * exit reaps the child first and then joins the thread, after which the output is complete.
 */
#include "e2e/background_tarv.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace tarv::test {

BackgroundTarv::BackgroundTarv(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  // Close-on-exec keeps the raw pipe ends out of the child, which gets only the copies on 1 and 2.
  // The parent closes its write ends after the spawn; otherwise the reader would never see the end
  // of a stream.
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    throw std::runtime_error("pipe failed");
  }
  std::string program = tarv_binary().string();
  std::vector<std::string> strings = args;
  // argv and envp point into strings owned here, which must stay unchanged until the spawn
  // returns.
  std::vector<char*> argv{program.data()};
  for (auto& arg : strings) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // The child gets exactly these variables and inherits none.
  std::vector<std::string> env_strings;
  for (const auto& [key, value] : env) env_strings.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : env_strings) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw std::runtime_error("posix_spawn failed");
  }
  reader_ = std::thread([this, out = out_pipe[0], err = err_pipe[0]] { collect(out, err); });
}

BackgroundTarv::~BackgroundTarv() {
  // An unreaped child is killed first, because the join waits for its pipes to close.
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
        // poll skips negative descriptors, so the other stream is still read.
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
        // Also stops once both streams are closed, since the text can no longer arrive.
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
    // From here the pid may be reused, so the destructor must not kill it.
    reaped_ = true;
    // An exit with 3 gives 3; death by a signal gives -1.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  if (reader_.joinable()) reader_.join();
  return status_;
}

}  // namespace tarv::test
