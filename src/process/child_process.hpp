// A running child program, started with posix_spawn from an argument vector.
//
// The child gets default signal dispositions, an empty signal mask, the given
// working directory and environment, and no descriptor from 3 up; the program
// is looked up in the child's own PATH. Its exit is observed through a pidfd
// without reaping it: the unreaped child keeps its process id, and with it
// its process group's id, reserved, so that every group kill of the owner
// reaches the right group. reap() comes after the owner's last group kill.
//
// Dropping it: SIGKILL to the group while its guard is live and armed, then
// SIGKILL to the child itself unless it was reaped; a child still running is
// reaped in the background.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "process/child_env.hpp"
#include "process/exit_status.hpp"
#include "process/process_group_guard.hpp"

namespace tarv {

struct SpawnRequest {
  std::string program;  // a name looked up in env's PATH (/bin:/usr/bin without one), or a path
  std::vector<std::string> args;
  ChildEnv env;  // the child's complete environment
  std::optional<std::filesystem::path> cwd;
  bool process_group = true;   // lead a new process group (its id is the child's id)
  bool inherit_stdio = false;  // share the program's standard streams instead of three pipes
  bool pipe_stderr = false;    // with inherit_stdio: standard error still through a pipe (stderr_pipe)
  bool null_stdin = false;     // standard input from /dev/null instead of a pipe (no stdin_pipe)
  // Set: the child gets this signal when the program ends, however it ends
  // (forked_spawn.hpp).
  std::optional<int> parent_death_signal;
};

// The PATH in which a program name is looked up: env's, else "/bin:/usr/bin".
std::string program_search_path(const ChildEnv& env);

// The executable that starting `program` with `env` runs, as execvp would find
// it but in the child's PATH; a path is taken as it is. Returns 0 or the errno
// of the failure (ENOENT when no entry holds it).
int find_program(const std::string& program, const ChildEnv& env, std::string& path);

class ChildProcess {
 public:
  using Pipe = boost::asio::posix::stream_descriptor;

  // Throws OsError when the child cannot be started; EINVAL, before anything
  // is spawned, when the program, an argument or an environment entry holds
  // NUL (the child would silently get a shorter C string).
  static std::unique_ptr<ChildProcess> start(const boost::asio::any_io_executor& executor,
                                             const SpawnRequest& request);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  ProcessGroupGuard& guard() { return guard_; }

  // The program's ends of the three pipes (absent with inherit_stdio, all but
  // the last with pipe_stderr, the first with null_stdin), for the owner to take.
  std::optional<Pipe> stdin_pipe;
  std::optional<Pipe> stdout_pipe;
  std::optional<Pipe> stderr_pipe;

  const std::optional<ExitStatus>& exit_status() const { return exit_; }
  // Waits until the child has exited, without reaping it. Throws OsError when
  // waiting fails; honours per-operation cancellation.
  boost::asio::awaitable<ExitStatus> wait_exit();

  // `signal` to the whole group when the guard is armed, else to the child
  // alone; never once the child was reaped. Failures are ignored.
  void signal(int signal);

  // Reaps the exited child (after the owner's last group kill).
  void reap();
  bool reaped() const { return reaped_; }

 private:
  ChildProcess(const boost::asio::any_io_executor& executor, pid_t pid, bool process_group);
  bool poll_exit();

  pid_t pid_ = -1;
  boost::asio::posix::stream_descriptor pidfd_;
  ProcessGroupGuard guard_;
  std::optional<ExitStatus> exit_;
  bool reaped_ = false;
};

}  // namespace tarv
