#include "fakes/terminal_session.hpp"

#include "fakes/tarv_process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <stdexcept>

namespace tarv::test {

namespace fs = std::filesystem;

namespace {

bool running_as_root() { return ::geteuid() == 0; }

// Whether others may reach and run the file: every directory above it
// searchable, the file readable and executable.
bool others_may_run(const fs::path& program) {
  struct stat info {};
  if (::stat(program.c_str(), &info) != 0 || (info.st_mode & (S_IROTH | S_IXOTH)) != (S_IROTH | S_IXOTH)) return false;
  for (fs::path dir = program.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (::stat(dir.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0) return false;
    if (dir == dir.root_path()) break;
  }
  return true;
}

// A checkout under a private directory (/root on a CI machine) keeps the
// unprivileged user from the built program: it is then linked, or copied,
// once into a directory of its own that everyone may enter, removed at exit.
class ReachableCopies {
 public:
  ~ReachableCopies() {
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }
  fs::path reachable(const fs::path& program) {
    if (others_may_run(program)) return program;
    std::lock_guard lock(mutex_);
    if (dir_.empty()) {
      std::string pattern = (fs::temp_directory_path() / "tarv-terminal-XXXXXX").native();
      if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
      dir_ = pattern;
      fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::group_read |
                                fs::perms::others_exec | fs::perms::others_read);
    }
    const fs::path copy = dir_ / program.filename();
    if (!fs::exists(copy)) {
      struct stat info {};
      const bool file_runnable = ::stat(program.c_str(), &info) == 0 &&
                                 (info.st_mode & (S_IROTH | S_IXOTH)) == (S_IROTH | S_IXOTH);
      std::error_code linked;
      if (file_runnable) fs::create_hard_link(program, copy, linked);
      if (!file_runnable || linked) {
        fs::copy_file(program, copy);
        fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
      }
    }
    return copy;
  }

 private:
  std::mutex mutex_;
  fs::path dir_;
};

ReachableCopies reachable_copies;

}  // namespace

uid_t terminal_user_id() { return running_as_root() ? kUnprivilegedId : ::geteuid(); }

void give_to_terminal_user(const fs::path& path) {
  if (!running_as_root()) return;
  // A runtime of an earlier step may still replace its files meanwhile: an
  // entry that is gone by the time it is reached needs no owner.
  auto give = [](const fs::path& p) {
    if (::lchown(p.c_str(), kUnprivilegedId, kUnprivilegedId) != 0 && errno != ENOENT) {
      throw std::runtime_error("lchown failed");
    }
  };
  give(path);
  if (!fs::is_directory(fs::symlink_status(path))) return;
  // A folder that vanished under the walk ends it: walk again.
  for (int walk = 0; walk < 5; ++walk) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) give(it->path());
    if (!ec) return;
    if (ec != std::errc::no_such_file_or_directory) break;
  }
  throw std::runtime_error("lchown walk failed");
}

TerminalSession::TerminalSession(const fs::path& program, const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& env, TerminalOptions options) {
  int slave = -1;
  termios settings{};
  ::cfmakeraw(&settings);
  // Lines and end of input as a terminal gives them, but nothing echoed or
  // rewritten, and Ctrl-C still a signal.
  settings.c_lflag |= ICANON | ISIG;
  settings.c_iflag |= ICRNL;
  settings.c_cc[VEOF] = 4;
  settings.c_cc[VINTR] = 3;
  settings.c_cc[VQUIT] = 28;
  if (::openpty(&master_, &slave, nullptr, &settings, nullptr) != 0) throw std::runtime_error("openpty failed");
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);

  // Everything the child needs is built before fork: after it only
  // async-signal-safe calls run.
  const bool drop = options.unprivileged && running_as_root();
  ExecVectors exec((drop ? reachable_copies.reachable(program) : program).native(), args, env);
  const std::string cwd = options.cwd ? options.cwd->native() : std::string();

  pid_ = ::fork();
  if (pid_ < 0) {
    ::close(slave);
    ::close(master_);
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    int input = slave;
    if (!options.stdin_is_terminal) input = ::open("/dev/null", O_RDONLY);
    ::dup2(input, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    if (slave > 2) ::close(slave);
    if (drop && (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivilegedId) != 0 || ::setuid(kUnprivilegedId) != 0)) {
      ::_exit(126);
    }
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(exec.program(), exec.argv(), exec.envp());
    ::_exit(127);
  }
  ::close(slave);
}

TerminalSession::~TerminalSession() {
  if (!reaped_ && pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (master_ >= 0) ::close(master_);
}

void TerminalSession::send(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(master_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("write to the terminal failed");
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool TerminalSession::read_some(int timeout_ms) {
  pollfd fd{master_, POLLIN, 0};
  if (::poll(&fd, 1, timeout_ms) <= 0) return true;
  char buffer[4096];
  ssize_t n = ::read(master_, buffer, sizeof buffer);
  if (n > 0) {
    output_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  // EIO: every holder of the terminal's other end has closed it.
  return n < 0 && errno == EINTR;
}

bool TerminalSession::wait_for_output(std::string_view text, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (output_.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= until) return false;
    if (!read_some(50)) return output_.find(text) != std::string::npos;
  }
  return true;
}

int TerminalSession::wait_exit(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  const int exited = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (exited < 0) throw std::runtime_error("pidfd_open failed");
  bool open = true;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::close(exited);
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      reaped_ = true;
      return -2;
    }
    pollfd fds[2] = {{exited, POLLIN, 0}, {open ? master_ : -1, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    if (fds[1].revents != 0) open = read_some(0);
    if (fds[0].revents != 0) break;
  }
  ::close(exited);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  reaped_ = true;
  // What is still buffered in the terminal, without waiting for descendants
  // that may keep it open.
  while (open) {
    pollfd fd{master_, POLLIN, 0};
    if (::poll(&fd, 1, 0) <= 0) break;
    open = read_some(0);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tarv::test
