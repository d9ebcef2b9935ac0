// Starting a child that must not outlive this program: a parent-death signal
// is set in the child before it runs the program, which posix_spawn cannot
// do. Everything the child needs is prepared before the fork, because the
// child of a threaded program may only make system calls.
#pragma once

#include <sys/types.h>

namespace tarv {

struct ForkedSpawn {
  const char* path = nullptr;  // the program, already resolved
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int stdin_fd = -1;  // moved to 0, 1 and 2 where set (>= 0)
  int stdout_fd = -1;
  int stderr_fd = -1;
  bool null_stdin = false;  // standard input from /dev/null
  const char* cwd = nullptr;
  bool process_group = true;
  int parent_death_signal = 0;
};

// Starts the child as posix_spawn would (default dispositions, empty mask,
// nothing open from 3 up) and returns its id; throws OsError when it cannot
// be started. The fork happens on a thread that lives as long as the
// program, since the signal follows the thread that forked, not the
// process. A child whose parent has already ended exits at once.
pid_t spawn_forked(const ForkedSpawn& spawn);

}  // namespace tarv
