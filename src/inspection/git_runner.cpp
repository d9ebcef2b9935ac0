#include "inspection/git_runner.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "async/sleep.hpp"
#include "process/child_process.hpp"
#include "util/os_error.hpp"
#include "util/unicode.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace tarv {

GitFailure::GitFailure(std::int32_t code, std::string message)
    : Error(fmt::format("Git exited with status {}: {}", code, message)), code_(code), stderr_text_(std::move(message)) {}

namespace {

constexpr std::size_t kStdoutChunk = 16384;
constexpr std::size_t kStderrChunk = 4096;
constexpr std::size_t kStderrKept = 65536;

std::string canonical_dir(const std::string& dir) {
  auto invalid = [](int code) { return Error("Invalid Git repository directory", std::make_exception_ptr(OsError(code))); };
  if (dir.find('\0') != std::string::npos) throw invalid(EINVAL);
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(dir.c_str(), nullptr), &std::free);
  if (!resolved) throw invalid(errno);
  return resolved.get();
}

SpawnRequest git_request(const std::string& dir, const GitRun& run) {
  SpawnRequest request;
  request.program = "git";
  request.args = {"--no-pager", "--literal-pathspecs",   "-c", "core.hooksPath=/dev/null",
                  "-c",         "protocol.file.allow=never", "-c", "protocol.ext.allow=never",
                  "-c",         "credential.helper=",    "-c", "core.fsmonitor=false",
                  "-C",         dir};
  request.args.insert(request.args.end(), run.args.begin(), run.args.end());
  request.env = child_base_env();
  for (const auto& [name, value] : run.extra_env) request.env[name] = value;
  // Set last, so the caller's variables never replace them.
  const std::string one = "1";
  request.env.insert_or_assign("GIT_NO_REPLACE_OBJECTS", one);
  request.env.insert_or_assign("GIT_ATTR_NOSYSTEM", one);
  request.cwd = dir;
  request.null_stdin = true;
  request.process_group = true;
  return request;
}

// Hands each chunk read to `sink` until the end of the pipe.
asio::awaitable<void> read_git_pipe(ChildProcess::Pipe& pipe, std::size_t chunk_size, const GitChunkConsumer& sink) {
  std::string chunk(chunk_size, '\0');
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await pipe.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    // Aborted: the other reader failed (the run looks at its own cancellation).
    if (ec == asio::error::eof || ec == asio::error::operation_aborted) co_return;
    if (ec) throw boost::system::system_error(ec);
    sink(std::string_view(chunk.data(), n));
  }
}

// The outcome of the work (null for success). Never throws, except when the
// run itself is cancelled, so that `||` sees this branch end.
asio::awaitable<std::exception_ptr> git_work(ChildProcess& child, const GitChunkConsumer& consumer) {
  std::exception_ptr outcome;
  try {
    // Standard error: the first 64 KiB are kept, the rest is drained so that
    // git never blocks on a full pipe.
    std::string kept;
    GitChunkConsumer keep = [&kept](std::string_view chunk) {
      kept.append(chunk.substr(0, kStderrKept - kept.size()));
    };
    // `&&` ends at the first error of either reader and cancels the other,
    // which then ends quietly so that only the first error comes out.
    co_await (read_git_pipe(*child.stdout_pipe, kStdoutChunk, consumer) &&
              read_git_pipe(*child.stderr_pipe, kStderrChunk, keep));
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(asio::error::operation_aborted);
    ExitStatus status = co_await child.wait_exit();
    if (!status.success()) {
      std::int32_t code = status.code == CLD_EXITED ? status.status : -1;
      throw GitFailure(code, std::string(trim_white_space(printable_text(kept))));
    }
  } catch (...) {
    outcome = std::current_exception();
  }
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (outcome && state.cancelled() != asio::cancellation_type::none) std::rethrow_exception(outcome);
  co_return outcome;
}

asio::awaitable<void> run_git(GitRun run, const GitChunkConsumer& consumer) {
  if (run.cancel.is_cancelled()) throw Error("Inspection cancelled");
  const std::string dir = canonical_dir(run.dir);
  SpawnRequest request = git_request(dir, run);
  auto executor = co_await asio::this_coro::executor;
  std::unique_ptr<ChildProcess> child;
  try {
    child = ChildProcess::start(executor, request);
  } catch (...) {
    throw Error("Cannot start Git", std::current_exception());
  }
  // From here on, abandoning the run destroys the child's handle, which kills
  // its group.

  auto cancelled = run.cancel.cancelled();
  auto work = git_work(*child, consumer);
  auto deadline = sleep_for(run.deadline);
  auto winner = co_await (std::move(cancelled) || std::move(work) || std::move(deadline));
  std::exception_ptr outcome;
  // Cancellation wins over a result that is ready at the same moment.
  if (run.cancel.is_cancelled()) {
    outcome = std::make_exception_ptr(Error("Inspection cancelled"));
  } else if (winner.index() == 1) {
    outcome = std::get<1>(winner);
  } else {
    outcome = std::make_exception_ptr(Error("Git timed out"));
  }

  if (!outcome) {
    child->guard().disarm();
    child->reap();
    co_return;
  }
  child->guard().signal_group(SIGKILL);
  try {
    co_await child->wait_exit();
  } catch (const OsError&) {
    // Waiting failed: the child's handle kills and reaps it when it goes.
  }
  child->guard().consume();
  child->reap();
  std::rethrow_exception(outcome);
}

}  // namespace

asio::awaitable<std::string> run_inspection_git(GitRun run, std::size_t limit) {
  std::string output;
  GitChunkConsumer collect = [&output, limit](std::string_view chunk) {
    if (output.size() + chunk.size() > limit) throw Error(fmt::format("Git output exceeds {} bytes", limit));
    output.append(chunk);
  };
  co_await run_git(std::move(run), collect);
  co_return output;
}

asio::awaitable<void> stream_inspection_git(GitRun run, GitChunkConsumer consumer) {
  co_await run_git(std::move(run), consumer);
}

}  // namespace tarv
