/*
 * Starts a child process with redirected standard streams, reads both of its output streams until
 * they end, and turns its wait status into a result. The spawn functions all lead to
 * spawn_with_input, differing in the descriptor they pass as standard input, and hand back the pid
 * with the parent's pipe ends. The run functions give that result straight to collect, which
 * closes the output ends and reaps the child. Whoever calls a spawn function directly takes on
 * both duties.
 */
#include "fakes/tarv_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace tarv::test {

ExecVectors::ExecVectors(std::string program, std::vector<std::string> args,
                         const std::map<std::string, std::string>& env)
    : program_(std::move(program)), args_(std::move(args)) {
  // The pointer vectors point into program_, args_ and env_strings_, so those strings must not
  // change or move afterwards. Arguments "a" and "b" give four entries: the program, a, b and the
  // closing null.
  argv_.push_back(program_.data());
  for (auto& arg : args_) argv_.push_back(arg.data());
  argv_.push_back(nullptr);
  for (const auto& [key, value] : env) env_strings_.push_back(key + "=" + value);
  // Pointers are taken only once env_strings_ is complete: growing it may move the strings, and a
  // short string can keep its text inside the object itself.
  for (auto& entry : env_strings_) envp_.push_back(entry.data());
  envp_.push_back(nullptr);
}

SpawnedTarv spawn_tarv(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  return spawn_program(tarv_binary().string(), args, env);
}

namespace {

// Starts the program with `input_fd` (closed here; -1: /dev/null) as its
// standard input.
SpawnedTarv spawn_with_input(const std::string& program_path, const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env, int input_fd) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    if (input_fd >= 0) ::close(input_fd);
    throw std::runtime_error("pipe failed");
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    if (input_fd >= 0) ::close(input_fd);
    throw std::runtime_error("pipe failed");
  }
  ExecVectors exec(program_path, args, env);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, input_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  // The copies dup2 makes in the child lose close-on-exec, so they survive the exec while the
  // original pipe ends close there.
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  SpawnedTarv spawned;
  const int rc = ::posix_spawn(&spawned.pid, exec.program(), &actions, nullptr, exec.argv(), exec.envp());
  // The child holds its own copies of the write ends by now. The parent must close its pair, or
  // reading would never reach end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (input_fd >= 0) ::close(input_fd);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw std::runtime_error("posix_spawn failed");
  }
  spawned.out_fd = out_pipe[0];
  spawned.err_fd = err_pipe[0];
  return spawned;
}

}  // namespace

SpawnedTarv spawn_program(const std::string& program_path, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env, const std::string& input) {
  int input_fd = -1;
  if (!input.empty()) {
    input_fd = ::memfd_create("input", MFD_CLOEXEC);
    // The child shares this file offset, so it must be back at 0, or the child would see end of
    // input at once. A short write counts as a failure.
    if (input_fd < 0 || ::write(input_fd, input.data(), input.size()) != static_cast<ssize_t>(input.size()) ||
        ::lseek(input_fd, 0, SEEK_SET) != 0) {
      if (input_fd >= 0) ::close(input_fd);
      throw std::runtime_error("cannot prepare standard input");
    }
  }
  return spawn_with_input(program_path, args, env, input_fd);
}

SpawnedTarv spawn_tarv_with_input_pipe(const std::vector<std::string>& args,
                                       const std::map<std::string, std::string>& env) {
  int in_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  SpawnedTarv spawned;
  // The read end is spawn_with_input's to close, so only the write end is left to close here.
  try {
    spawned = spawn_with_input(tarv_binary().string(), args, env, in_pipe[0]);
  } catch (...) {
    ::close(in_pipe[1]);
    throw;
  }
  spawned.in_fd = in_pipe[1];
  return spawned;
}

namespace {

// Takes over both output descriptors and the pid. One loop serves both pipes, so the child cannot
// stall on a full error pipe while only its standard output is read.
TarvRun collect(const SpawnedTarv& spawned, std::chrono::milliseconds deadline, const std::string& program) {
  const pid_t pid = spawned.pid;

  TarvRun run;
  auto until = std::chrono::steady_clock::now() + deadline;
  pollfd fds[2] = {{spawned.out_fd, POLLIN, 0}, {spawned.err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_count = 2;
  bool timed_out = false;
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // Durations are cut to whole milliseconds, so a remainder of 0.4 ms already counts as the
    // deadline.
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A finished stream has descriptor -1, which poll ignores. Any event leads to a read,
      // because a hang-up can arrive without POLLIN and is then seen as a read of 0 bytes.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[8192];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  // The kill comes before waitpid, which would otherwise wait for a child that is still running.
  if (timed_out) kill(pid, SIGKILL);
  for (auto& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  int wait_status = 0;
  waitpid(pid, &wait_status, 0);
  EXPECT_FALSE(timed_out) << program << " did not finish before the deadline";
  run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  return run;
}

}  // namespace

TarvRun run_tarv(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                 std::chrono::milliseconds deadline) {
  return collect(spawn_tarv(args, env), deadline, "tarv");
}

TarvRun run_program(const std::string& program, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env, const std::string& input,
                    std::chrono::milliseconds deadline) {
  return collect(spawn_program(program, args, env, input), deadline, program);
}

}  // namespace tarv::test
