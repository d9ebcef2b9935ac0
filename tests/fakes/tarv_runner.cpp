/*
 * Runs the tarv binary once from start to exit in a single function. It builds the pipes and
 * argument vectors, spawns the child, gathers both output streams under one time limit, then reaps
 * the child and decodes its status. A failure to start throws, while running out of time fails the
 * test but still returns the output read so far.
 */
#include "fakes/tarv_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace tarv::test {

TarvRun run_tarv(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                 std::chrono::seconds limit) {
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  // The binary's path comes first, serving both as argv[0] and as the file to spawn. All strings
  // are in place before pointers to them are taken, since growing the vector could move them.
  std::vector<std::string> argv_text = {tarv_binary().string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's write ends closed, the streams end once the child and any process that
  // inherited them have closed theirs.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (spawned != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    throw std::runtime_error("cannot start tarv");
  }

  TarvRun run;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_streams = 2;
  bool timed_out = false;
  while (open_streams > 0) {
    // The remaining time is worked out anew in each round, so steady output or an interrupted poll
    // does not extend the limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[8192];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        // poll skips negative descriptors, and the cleanup after the loop uses the same mark to
        // avoid closing twice.
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  if (timed_out) kill(pid, SIGKILL);
  for (const auto& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (timed_out) ADD_FAILURE() << "tarv did not finish in time: " << argv_text.size() << " arguments";
  // An exit with code 3 gives 3; death by a signal, including the SIGKILL above, gives -1.
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace tarv::test
