// The hardened git runner: every git command of the inspection tools and of
// the worker's git steps runs through it.
//
// git starts with fixed safety options (no pager, literal pathspecs, no hooks,
// no file or ext transports, no credential helper, no fsmonitor), from the
// canonical repository directory, with the allow-listed environment plus the
// caller's variables (GIT_NO_REPLACE_OBJECTS and GIT_ATTR_NOSYSTEM always
// "1"), standard input from /dev/null and a process group of its own. A run
// ends by completion, by its cancellation token ("Inspection cancelled") or
// by its deadline ("Git timed out"); every run that fails kills the whole
// group before it returns, and a run abandoned midway (its coroutine
// cancelled or destroyed) kills it too.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/cancellation_token.hpp"
#include "process/child_env.hpp"
#include "util/error.hpp"

namespace tarv {

// git ran to its end with a non-zero status: "Git exited with status {code}:
// {message}". code is the exit status, -1 when a signal ended git; message is
// the first 64 KiB of its standard error, decoded lossily and trimmed.
class GitFailure : public Error {
 public:
  GitFailure(std::int32_t code, std::string message);
  std::int32_t code() const noexcept { return code_; }
  const std::string& stderr_text() const noexcept { return stderr_text_; }

 private:
  std::int32_t code_;
  std::string stderr_text_;
};

inline constexpr std::chrono::milliseconds kGitDeadline = std::chrono::seconds(120);

struct GitRun {
  std::string dir;                // the repository directory, resolved before use
  std::vector<std::string> args;  // after the fixed options, without "git"
  ChildEnv extra_env;             // laid over the allow-listed environment
  CancellationToken cancel;       // a fresh token by default: nothing cancels it
  std::chrono::milliseconds deadline = kGitDeadline;
};

// Receives standard output in order, at most 16 KiB at a time; an exception
// it throws ends the run with that error.
using GitChunkConsumer = std::function<void(std::string_view chunk)>;

// The whole standard output, which may hold at most `limit` bytes ("Git
// output exceeds {limit} bytes"). Other errors: "Invalid Git repository
// directory" and "Cannot start Git" (each caused by the system's error),
// "Inspection cancelled", "Git timed out", GitFailure, a read or wait error.
// Pass `run` as a named object: g++ 12 destroys a braced temporary in a
// co_await expression twice.
boost::asio::awaitable<std::string> run_inspection_git(GitRun run, std::size_t limit);

// Hands standard output to `consumer` as it arrives and keeps none of it.
// Errors as above, plus the consumer's own.
boost::asio::awaitable<void> stream_inspection_git(GitRun run, GitChunkConsumer consumer);

}  // namespace tarv
