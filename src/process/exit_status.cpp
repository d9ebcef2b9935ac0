/*
 * Turns a child's wait result into a success flag or a line of text. describe_exit_status picks
 * the wording by code and, where status holds a signal number, passes it through named, which asks
 * signal_name for the symbol. Nothing is kept between calls.
 */
#include "process/exit_status.hpp"

#include <csignal>
#include <sys/wait.h>

#include <fmt/format.h>

namespace tarv {
namespace {

// Aliases such as SIGPOLL (SIGIO) and SIGIOT (SIGABRT) share a number on Linux, so giving them
// cases of their own would not compile; numbers without a case, real-time signals among them, give
// nullptr.
const char* signal_name(int signal) {
  switch (signal) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGKILL: return "SIGKILL";
    case SIGUSR1: return "SIGUSR1";
    case SIGSEGV: return "SIGSEGV";
    case SIGUSR2: return "SIGUSR2";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
    case SIGTERM: return "SIGTERM";
    case SIGSTKFLT: return "SIGSTKFLT";
    case SIGCHLD: return "SIGCHLD";
    case SIGCONT: return "SIGCONT";
    case SIGSTOP: return "SIGSTOP";
    case SIGTSTP: return "SIGTSTP";
    case SIGTTIN: return "SIGTTIN";
    case SIGTTOU: return "SIGTTOU";
    case SIGURG: return "SIGURG";
    case SIGXCPU: return "SIGXCPU";
    case SIGXFSZ: return "SIGXFSZ";
    case SIGVTALRM: return "SIGVTALRM";
    case SIGPROF: return "SIGPROF";
    case SIGWINCH: return "SIGWINCH";
    case SIGIO: return "SIGIO";
    case SIGPWR: return "SIGPWR";
    case SIGSYS: return "SIGSYS";
    default: return nullptr;
  }
}

// "9 (SIGKILL)", or the bare number for a signal without a name.
std::string named(int signal) {
  const char* name = signal_name(signal);
  return name != nullptr ? fmt::format("{} ({})", signal, name) : std::to_string(signal);
}

}  // namespace

// Needs both tests: status 0 alone proves nothing, as a default ExitStatus has code 0, which is
// not CLD_EXITED.
bool ExitStatus::success() const { return code == CLD_EXITED && status == 0; }

std::string describe_exit_status(const ExitStatus& s) {
  switch (s.code) {
    case CLD_EXITED: return fmt::format("exit status: {}", s.status);
    case CLD_KILLED: return "signal: " + named(s.status);
    case CLD_DUMPED: return "signal: " + named(s.status) + " (core dumped)";
    case CLD_STOPPED:
    case CLD_TRAPPED: return "stopped (not terminated) by signal: " + named(s.status);
    case CLD_CONTINUED: return "continued (WIFCONTINUED)";
    // A default ExitStatus ends up here, as "unrecognised wait status: 0 0".
    default: return fmt::format("unrecognised wait status: {} {}", s.code, s.status);
  }
}

}  // namespace tarv
