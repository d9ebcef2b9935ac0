#include "process/forked_spawn.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>
#include <thread>

#include "util/os_error.hpp"
#include "util/unique_fd.hpp"

namespace tarv {
namespace {

// Runs jobs one at a time on a thread that is never ended, with every signal
// blocked (so that no handler runs in a child before its dispositions are
// reset).
class ForkThread {
 public:
  static ForkThread& get() {
    static auto* thread = new ForkThread;  // never destroyed, like the thread
    return *thread;
  }

  void run(const std::function<void()>& job) {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return job_ == nullptr; });
    job_ = &job;
    done_ = false;
    changed_.notify_all();
    finished_.wait(lock, [&] { return done_; });
    job_ = nullptr;
    idle_.notify_one();
  }

 private:
  ForkThread() {
    sigset_t all, previous;
    sigfillset(&all);
    // Blocked before the thread starts, so it never runs with a signal open.
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    std::thread([this] { serve(); }).detach();
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }

  void serve() {
    for (;;) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return job_ != nullptr && !done_; });
      (*job_)();
      done_ = true;
      finished_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_, finished_, idle_;
  const std::function<void()>* job_ = nullptr;
  bool done_ = false;
};

// The child's side: from the fork to the exec only raw system calls, which no
// lock of another thread (the sanitisers' included) can hold up. A failure
// is written to `report` (closed by a successful exec) before the child exits.
long child_call(long number, long a = 0, long b = 0, long c = 0, long d = 0) { return ::syscall(number, a, b, c, d); }

[[noreturn]] void child_fails(int report) {
  int error = errno;
  child_call(SYS_write, report, reinterpret_cast<long>(&error), sizeof error);
  ::_exit(127);
}

void child_moves(int from, int to, int report) {
  const long r = from == to ? child_call(SYS_fcntl, to, F_SETFD, 0) : child_call(SYS_dup3, from, to, 0);
  if (r < 0) child_fails(report);
}

[[noreturn]] void become_program(const ForkedSpawn& spawn, int report, pid_t parent) {
  if (child_call(SYS_prctl, PR_SET_PDEATHSIG, spawn.parent_death_signal) != 0) child_fails(report);
  // The parent may have ended before the signal was set: then nobody wants the child.
  if (child_call(SYS_getppid) != parent) ::_exit(127);
  if (spawn.process_group && child_call(SYS_setpgid, 0, 0) != 0) child_fails(report);
  // All zero: SIG_DFL, no flags, an empty mask, whatever the kernel's layout.
  static const unsigned long kDefaultAction[8] = {};
  for (int number = 1; number < NSIG; ++number) {
    if (number == SIGKILL || number == SIGSTOP) continue;
    child_call(SYS_rt_sigaction, number, reinterpret_cast<long>(kDefaultAction), 0, NSIG / 8);  // refusals ignored
  }
  if (spawn.null_stdin) {
    const long null = child_call(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/dev/null"), O_RDONLY);
    if (null < 0) child_fails(report);
    child_moves(static_cast<int>(null), 0, report);
    if (null != 0) child_call(SYS_close, null);
  } else if (spawn.stdin_fd >= 0) {
    child_moves(spawn.stdin_fd, 0, report);
  }
  if (spawn.stdout_fd >= 0) child_moves(spawn.stdout_fd, 1, report);
  if (spawn.stderr_fd >= 0) child_moves(spawn.stderr_fd, 2, report);
  // Everything from 3 up but the report, which the exec closes.
  if (report > 3) child_call(SYS_close_range, 3, report - 1, 0);
  child_call(SYS_close_range, report + 1, UINT_MAX, 0);
  if (spawn.cwd != nullptr && child_call(SYS_chdir, reinterpret_cast<long>(spawn.cwd)) != 0) child_fails(report);
  static const unsigned long kNoSignals[2] = {};
  child_call(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(kNoSignals), 0, NSIG / 8);
  child_call(SYS_execve, reinterpret_cast<long>(spawn.path), reinterpret_cast<long>(spawn.argv),
             reinterpret_cast<long>(spawn.envp));
  child_fails(report);
}

}  // namespace

pid_t spawn_forked(const ForkedSpawn& spawn) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw_last_os_error();
  UniqueFd read_end(ends[0]);
  UniqueFd raw_write_end(ends[1]);
  // Above the standard descriptors, which the child replaces before it execs.
  UniqueFd write_end(::fcntl(raw_write_end.get(), F_DUPFD_CLOEXEC, 3));
  if (!write_end) throw_last_os_error();
  raw_write_end = UniqueFd();

  pid_t pid = -1;
  int fork_error = 0;
  const std::function<void()> job = [&] {
    const pid_t parent = ::getpid();
    pid = ::fork();
    if (pid == 0) become_program(spawn, write_end.get(), parent);
    if (pid < 0) fork_error = errno;
  };
  ForkThread::get().run(job);
  if (pid < 0) throw OsError(fork_error);
  write_end = UniqueFd();

  int child_error = 0;
  ssize_t n;
  do {
    n = ::read(read_end.get(), &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return pid;  // the exec closed the report
  ::waitpid(pid, nullptr, 0);
  throw OsError(n == static_cast<ssize_t>(sizeof child_error) ? child_error : EIO);
}

}  // namespace tarv
