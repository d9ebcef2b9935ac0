/*
 * Starts a child program, observes its exit and makes sure it is reaped. Starting resolves the
 * program, creates the pipes, spawns through posix_spawn or a fork-based helper, and opens a
 * pidfd. Exit is recorded without reaping, which keeps the process id reserved until the owner has
 * sent its last group signal and calls reap(). A child dropped while still running goes to a
 * background thread. Each path that reaps a child also removes it from the tracked children.
 */
#include "process/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <string_view>
#include <thread>

#include <boost/asio/use_awaitable.hpp>

#include "process/forked_spawn.hpp"
#include "process/own_children.hpp"
#include "util/os_error.hpp"
#include "util/unique_fd.hpp"

namespace asio = boost::asio;

namespace tarv {
namespace {

// Reaps children whose owner gave them up before they exited (they were sent
// SIGKILL): one thread for the whole process, waiting on their pidfds.
class OrphanReaper {
 public:
  // Takes over pidfd in every case. It is noexcept because the ChildProcess destructor calls it.
  // If creating the reaper throws, the static stays uninitialised and the next call tries again.
  static void adopt(pid_t pid, int pidfd) noexcept {
    try {
      static auto* reaper = new OrphanReaper;  // never destroyed: its thread may still wait at exit
      reaper->add(pid, pidfd);
    } catch (...) {
      // No thread: the child stays a zombie until the program ends.
      ::close(pidfd);
    }
  }

 private:
  // A plain descriptor, not an owning one, because run() copies these entries; run() closes it
  // once the child is reaped.
  struct Orphan {
    pid_t pid;
    int pidfd;
  };

  OrphanReaper() : wake_(::eventfd(0, EFD_CLOEXEC)) {
    if (!wake_) throw_last_os_error();
    // The detached thread keeps using this object, so the object must never be destroyed.
    std::thread([this] { run(); }).detach();
  }

  // The entry is stored before the wake-up is written. In the other order the thread could copy a
  // list without it and then sleep in poll, which has no timeout.
  void add(pid_t pid, int pidfd) {
    {
      std::lock_guard lock(mutex_);
      orphans_.push_back({pid, pidfd});
    }
    std::uint64_t one = 1;
    [[maybe_unused]] auto ignored = ::write(wake_.get(), &one, sizeof one);
  }

  void run() {
    for (;;) {
      // Works on a copy so that the lock is not held during poll; otherwise add(), and with it a
      // ChildProcess destructor, could block until some orphan exits.
      std::vector<Orphan> orphans;
      {
        std::lock_guard lock(mutex_);
        orphans = orphans_;
      }
      // Slot 0 is the wake-up descriptor, so orphan i sits at fds[i + 1].
      std::vector<pollfd> fds{{wake_.get(), POLLIN, 0}};
      for (const auto& orphan : orphans) fds.push_back({orphan.pidfd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) {
        std::uint64_t count;
        // Reading resets the eventfd counter. Left unread, it would make every later poll return
        // at once.
        [[maybe_unused]] auto ignored = ::read(wake_.get(), &count, sizeof count);
      }
      for (std::size_t i = 0; i < orphans.size(); ++i) {
        if (fds[i + 1].revents == 0) continue;
        siginfo_t info{};
        int r = ::waitid(P_PID, orphans[i].pid, &info, WEXITED | WNOHANG);
        // With WNOHANG, success with si_pid still 0 means the child has not exited. An error falls
        // through and drops the entry, so it is not polled forever.
        if (r == 0 && info.si_pid == 0) continue;  // not yet
        ::close(orphans[i].pidfd);
        forget_tracked_child(orphans[i].pid);
        std::lock_guard lock(mutex_);
        std::erase_if(orphans_, [&](const Orphan& o) { return o.pid == orphans[i].pid; });
      }
    }
  }

  UniqueFd wake_;
  std::mutex mutex_;
  std::vector<Orphan> orphans_;
};

// The posix_spawn family returns its error number instead of setting errno.
void check_spawn_step(int r) {
  if (r != 0) throw OsError(r);
}

}  // namespace

std::string program_search_path(const ChildEnv& env) {
  auto found = env.find("PATH");
  return found != env.end() ? found->second : "/bin:/usr/bin";
}

int find_program(const std::string& program, const ChildEnv& env, std::string& path) {
  if (program.empty()) return ENOENT;
  if (program.find('/') != std::string::npos) {
    // A path is not checked here; a missing or non-executable file surfaces as the spawn's own
    // error.
    path = program;
    return 0;
  }
  const std::string search = program_search_path(env);
  int error = ENOENT;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = search.find(':', start);
    std::string dir = search.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty entry means the current directory: "/bin::/usr/bin" tries /bin, then ".", then
    // /usr/bin. An empty PATH counts as one such entry.
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) {
        path = std::move(candidate);
        return 0;
      }
      // Remembered while the search goes on: a later directory may still hold an executable file,
      // and only if none does is EACCES returned instead of ENOENT.
      error = EACCES;
    }
    if (end == std::string::npos) return error;
    start = end + 1;
  }
}

namespace {

// A started child: its id, its pidfd and the program's ends of its pipes.
struct Spawned {
  pid_t pid = -1;
  UniqueFd pidfd;
  UniqueFd in, out, err;
};

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

void refuse_nul(const SpawnRequest& request) {
  bool nul = holds_nul(request.program);
  for (const auto& arg : request.args) nul = nul || holds_nul(arg);
  for (const auto& [name, value] : request.env) nul = nul || holds_nul(name) || holds_nul(value);
  if (nul) throw OsError(EINVAL);
}

// posix_spawn with the request's descriptors, directory, group and signal
// state; the new child's id.
pid_t posix_spawn_child(const SpawnRequest& request, const std::string& path, const UniqueFd& child_in,
                        const UniqueFd& child_out, const UniqueFd& child_err, std::vector<char*>& argv,
                        std::vector<char*>& envp) {
  const bool err_pipe = static_cast<bool>(child_err);
  // Frees the actions when a later step throws. If init itself fails, the constructor throws and
  // the destructor does not run on an uninitialised value.
  struct Actions {
    posix_spawn_file_actions_t value;
    Actions() { check_spawn_step(posix_spawn_file_actions_init(&value)); }
    ~Actions() { posix_spawn_file_actions_destroy(&value); }
  } actions;
  if (!request.inherit_stdio) {
    if (request.null_stdin) {
      check_spawn_step(posix_spawn_file_actions_addopen(&actions.value, 0, "/dev/null", O_RDONLY, 0));
    } else {
      check_spawn_step(posix_spawn_file_actions_adddup2(&actions.value, child_in.get(), 0));
    }
    check_spawn_step(posix_spawn_file_actions_adddup2(&actions.value, child_out.get(), 1));
  }
  if (err_pipe) check_spawn_step(posix_spawn_file_actions_adddup2(&actions.value, child_err.get(), 2));
  // File actions run in the order they were added, so this must follow the dup2 steps: it closes
  // the pipe ends they copy from.
  check_spawn_step(posix_spawn_file_actions_addclosefrom_np(&actions.value, 3));
  if (request.cwd) check_spawn_step(posix_spawn_file_actions_addchdir_np(&actions.value, system_path(*request.cwd)));

  struct Attributes {
    posix_spawnattr_t value;
    Attributes() { check_spawn_step(posix_spawnattr_init(&value)); }
    ~Attributes() { posix_spawnattr_destroy(&value); }
  } attributes;
  // Ignored signals and the signal mask survive exec, so both are reset explicitly; otherwise the
  // child would inherit this process's choices.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (request.process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group whose id is the child's own id. It is set before the program runs,
    // so processes that the program starts belong to it by default.
    check_spawn_step(posix_spawnattr_setpgroup(&attributes.value, 0));
  }
  check_spawn_step(posix_spawnattr_setsigdefault(&attributes.value, &all));
  check_spawn_step(posix_spawnattr_setsigmask(&attributes.value, &none));
  check_spawn_step(posix_spawnattr_setflags(&attributes.value, flags));

  pid_t pid = -1;
  check_spawn_step(::posix_spawn(&pid, path.c_str(), &actions.value, &attributes.value, argv.data(), envp.data()));
  return pid;
}

// The program's pipe ends go into result as soon as they exist, so a later throw leaves them with
// an owner. The child's ends are closed on return: while this process held a write end, reading
// the child's output would never reach end of file.
void spawn(const SpawnRequest& request, Spawned& result) {
  refuse_nul(request);
  std::string path;
  if (int error = find_program(request.program, request.env, path)) throw OsError(error);

  // Pipes: [0] read end, [1] write end; the child's ends are closed here after the spawn.
  UniqueFd child_in, child_out, child_err;
  // Standard error is piped in the normal case, and with inherited streams only when pipe_stderr
  // asks for it.
  const bool err_pipe = !request.inherit_stdio || request.pipe_stderr;
  if (!request.inherit_stdio) {
    int in[2], out[2];
    if (!request.null_stdin) {
      // O_CLOEXEC keeps other children started meanwhile from inheriting these ends; the copies
      // made by dup2 do not carry the flag.
      if (::pipe2(in, O_CLOEXEC) != 0) throw_last_os_error();
      child_in = UniqueFd(in[0]);
      result.in = UniqueFd(in[1]);
    }
    if (::pipe2(out, O_CLOEXEC) != 0) throw_last_os_error();
    result.out = UniqueFd(out[0]);
    child_out = UniqueFd(out[1]);
  }
  if (err_pipe) {
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) throw_last_os_error();
    result.err = UniqueFd(err[0]);
    child_err = UniqueFd(err[1]);
  }

  std::vector<std::string> env_entries;
  for (const auto& [name, value] : request.env) env_entries.push_back(name + "=" + value);
  // Pointers are taken only after env_entries is complete, because growing that vector can move
  // its strings and leave pointers dangling. The same holds for args and argv below. All four must
  // live until the spawn returns.
  std::vector<char*> envp;
  for (auto& entry : env_entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // argv[0] is the name as requested, not the resolved path.
  std::vector<std::string> args{request.program};
  args.insert(args.end(), request.args.begin(), request.args.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const pid_t pid = spawn_tracked_child([&] {
    // posix_spawn has no attribute for a parent-death signal, so such a request takes the fork
    // route with the same settings; -1 stands for a stream without a pipe.
    if (!request.parent_death_signal) return posix_spawn_child(request, path, child_in, child_out, child_err, argv, envp);
    ForkedSpawn forked;
    forked.path = path.c_str();
    forked.argv = argv.data();
    forked.envp = envp.data();
    forked.stdin_fd = child_in ? child_in.get() : -1;
    forked.stdout_fd = child_out ? child_out.get() : -1;
    forked.stderr_fd = child_err ? child_err.get() : -1;
    forked.null_stdin = !request.inherit_stdio && request.null_stdin;
    forked.cwd = request.cwd ? system_path(*request.cwd) : nullptr;
    forked.process_group = request.process_group;
    forked.parent_death_signal = *request.parent_death_signal;
    return spawn_forked(forked);
  });
  // glibc 2.36's <sys/pidfd.h> lacks C linkage, so the system call directly.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    // errno is saved first because the clean-up calls may overwrite it. A child without a pidfd
    // could not be watched, so it is killed and reaped at once.
    int error = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    forget_tracked_child(pid);
    throw OsError(error);
  }
  result.pid = pid;
  result.pidfd = UniqueFd(pidfd);
}

}  // namespace

ChildProcess::ChildProcess(const asio::any_io_executor& executor, pid_t pid, bool process_group)
    : pid_(pid), pidfd_(executor), guard_(pid, process_group) {}

std::unique_ptr<ChildProcess> ChildProcess::start(const asio::any_io_executor& executor,
                                                  const SpawnRequest& request) {
  Spawned spawned;
  spawn(request, spawned);
  // From here on the child's destructor kills and reaps it on any failure.
  std::unique_ptr<ChildProcess> child(new ChildProcess(executor, spawned.pid, request.process_group));
  child->pidfd_.assign(spawned.pidfd.release());
  if (spawned.in) child->stdin_pipe.emplace(executor, spawned.in.release());
  if (spawned.out) child->stdout_pipe.emplace(executor, spawned.out.release());
  if (spawned.err) child->stderr_pipe.emplace(executor, spawned.err.release());
  return child;
}

ChildProcess::~ChildProcess() {
  guard_.consume();  // the group first, while the unreaped child keeps its id reserved
  if (reaped_) return;
  if (!exit_) ::kill(pid_, SIGKILL);
  // Reached when start() failed before handing over the pidfd. The child has just been sent
  // SIGKILL, so a blocking wait is acceptable.
  if (!pidfd_.is_open()) {
    ::waitpid(pid_, nullptr, 0);
    forget_tracked_child(pid_);
    return;
  }
  // Detaches the descriptor from asio, so that closing it is left to the code below or to the
  // reaper.
  int pidfd = pidfd_.release();
  if (exit_) {
    siginfo_t info{};
    ::waitid(P_PID, pid_, &info, WEXITED);  // already exited: does not block
    ::close(pidfd);
    forget_tracked_child(pid_);
  } else {
    OrphanReaper::adopt(pid_, pidfd);
  }
}

// WNOWAIT leaves the exited child unreaped and WNOHANG keeps the call from blocking. The result is
// stored, so later calls need no system call and still answer after reap(). An exit with code 3 is
// stored as CLD_EXITED and 3, a SIGKILL as CLD_KILLED and 9.
bool ChildProcess::poll_exit() {
  if (exit_) return true;
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, pid_, &info, WEXITED | WNOWAIT | WNOHANG);
  } while (r != 0 && errno == EINTR);
  if (r != 0) throw_last_os_error();
  if (info.si_pid == 0) return false;
  exit_ = ExitStatus{info.si_code, info.si_status};
  return true;
}

asio::awaitable<ExitStatus> ChildProcess::wait_exit() {
  // A pidfd becomes readable when its process exits. Checking first means a child that is already
  // gone, or already reaped, never waits on the descriptor.
  while (!poll_exit()) {
    co_await pidfd_.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
  }
  co_return *exit_;
}

void ChildProcess::signal(int signal) {
  // After reaping, the id may belong to an unrelated process.
  if (reaped_) return;
  if (guard_.armed()) {
    guard_.signal_group(signal);
  } else {
    ::kill(pid_, signal);
  }
}

void ChildProcess::reap() {
  // Does nothing until an exit has been observed, so wait_exit() has to complete first. That also
  // means the waitid below finds an exited child and does not block.
  if (reaped_ || !exit_) return;
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, pid_, &info, WEXITED);
  } while (r != 0 && errno == EINTR);
  // From here on the destructor leaves the process id alone after its guard step, and signal()
  // does nothing.
  reaped_ = true;
  forget_tracked_child(pid_);
  boost::system::error_code ignored;
  pidfd_.close(ignored);
}

}  // namespace tarv
