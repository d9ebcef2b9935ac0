// How a child ended, as waitid() reports it, and its usual text.
#pragma once

#include <string>

namespace tarv {

struct ExitStatus {
  int code = 0;    // si_code: CLD_EXITED, CLD_KILLED, CLD_DUMPED, CLD_STOPPED, CLD_TRAPPED or CLD_CONTINUED
  int status = 0;  // the exit code, or the signal number

  bool success() const;
};

// "exit status: 1", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)",
// "stopped (not terminated) by signal: 19 (SIGSTOP)", "continued (WIFCONTINUED)".
std::string describe_exit_status(const ExitStatus& status);

}  // namespace tarv
