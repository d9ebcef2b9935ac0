// run_process: the one way the program runs an outside program as a child,
// waits for it and collects its output.
//
// The child starts from an allow-listed environment (child_env.hpp) and, by
// default, leads a process group of its own. Output is read in chunks of at
// most 8 KiB through a channel of 32 chunks; standard error keeps its last
// 64 KiB; captured output and single lines are capped by max_output. The run
// ends on its deadline or its cancellation token; a failing run interrupts
// the child (SIGINT to its group) and kills it after the grace period. No
// descendant survives: the group gets SIGKILL when the child's exit is seen,
// again when the run ends, and when the run is abandoned (its coroutine
// cancelled or destroyed).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/cancellation_token.hpp"
#include "process/child_env.hpp"
#include "util/error.hpp"

namespace tarv {

// Receives one line of standard output (without its line feed); the run takes
// no further output until the returned step has finished, and a step that
// throws ends the run with that error.
using LineCallback = std::function<boost::asio::awaitable<void>(std::string line)>;

struct RunOptions {
  std::optional<ChildEnv> env;  // the complete environment; unset: systemctl_user_env() at spawn
  std::optional<std::filesystem::path> cwd;
  std::optional<std::string> stdin;  // written to the child, then its input is closed
  std::optional<std::chrono::milliseconds> timeout;  // counted from the start of the readers
  CancellationToken cancel;  // cancelling it ends the run with "Interrupted"
  std::size_t max_output = 16 * 1024 * 1024;  // total counted output, and one streamed line
  LineCallback line_callback;  // empty: none
  bool process_group = true;
  bool capture_stdout = true;  // keep standard output and count all output against max_output
  bool inherit_stdio = false;  // share the program's standard streams instead of pipes
  // With inherit_stdio: standard error comes through a pipe, is written on to
  // this program's standard error as it arrives and is kept like a captured
  // one, so that a failure can name it.
  bool echo_stderr = false;
  std::chrono::milliseconds kill_grace{2000};  // from SIGINT to SIGKILL of a failing run
  // Set: a failing run also stops what the child started, whatever process
  // group it moved to (process_tree.hpp): counted from the start of the stop,
  // they get this long to end, then each one left gets SIGKILL.
  std::optional<std::chrono::milliseconds> tree_grace;
  // Set: the child gets this signal when this program ends, however it ends.
  std::optional<int> parent_death_signal;
};

RunOptions default_run_options();

// Passes what a child wrote on standard error to this program's standard
// error; a write that fails (the terminal gone) drops the bytes.
void echo_to_own_stderr(std::string_view bytes);

struct ProcessOutput {
  std::string stdout;  // UTF-8, invalid sequences replaced; empty unless captured
  std::string stderr;  // the last 64 KiB of standard error, decoded the same way
};

// A child that ended other than with status 0: "{program} exited {status}:
// {stderr tail}", the tail also kept apart.
class ProcessExitError : public Error {
 public:
  ProcessExitError(std::string message, std::string stderr_tail)
      : Error(std::move(message)), stderr_tail_(std::move(stderr_tail)) {}
  const std::string& stderr_tail() const noexcept { return stderr_tail_; }

 private:
  std::string stderr_tail_;
};

// The child wrote more than max_output: "Process output limit exceeded" or
// "Process output line limit exceeded". Running it again gives the same
// output, so callers never retry it.
class OutputLimitExceeded : public Error {
 public:
  using Error::Error;
};

// Succeeds only when the child exits with status 0. Errors: "Interrupted",
// "Cannot start {program}" (caused by the system's error), "{program} timed
// out", "Process output limit exceeded", "Process output line limit
// exceeded", "Invalid UTF-8 process event", "{program} exited {status}:
// {stderr tail}", the callback's own error, "Accepted process event callback
// failed during shutdown". Ignores SIGPIPE for the whole program (it writes
// into the child's input). Pass `options` as a named object: g++ 12 destroys
// a braced temporary in a co_await expression twice.
boost::asio::awaitable<ProcessOutput> run_process(std::string program, std::vector<std::string> args,
                                                  RunOptions options);

}  // namespace tarv
