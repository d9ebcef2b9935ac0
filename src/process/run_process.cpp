/*
 * Runs one child process from spawn to reap and turns its end into either a ProcessOutput or an
 * exception. Reader tasks and an exit watcher put messages into one bounded channel; work() alone
 * takes them out, so limits, captured text and line delivery are handled one message at a time.
 * execute() races work() against the cancellation token and the deadline, then goes through the
 * same shutdown whichever wins. That order matters: the child is stopped and the tasks are joined
 * before the child is reaped, and the outcome is thrown only after that.
 */
#include "process/run_process.hpp"

#include <unistd.h>

#include <csignal>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "async/signals.hpp"
#include "async/sleep.hpp"
#include "async/task.hpp"
#include "process/child_process.hpp"
#include "process/process_tree.hpp"
#include "util/error.hpp"
#include "util/os_error.hpp"
#include "util/unicode.hpp"
#include "util/unique_fd.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace tarv {
namespace {

constexpr std::size_t kChunkSize = 8192;
// Bounds what waits between the pipes and the run: 32 chunks of 8192 bytes are 256 KiB. Once the
// channel is full, the readers stop reading.
constexpr std::size_t kChannelCapacity = 32;
constexpr std::size_t kStderrTail = 65536;

enum class Stream { out, err };

// What the reader tasks and the exit watcher tell the run.
struct Message {
  // The kind decides which fields count: bytes for chunk, error for read_error, failure for
  // wait_failed. stream is set by the readers only.
  enum class Kind { chunk, read_error, reader_done, exited, wait_failed } kind = Kind::chunk;
  Stream stream = Stream::out;
  std::string bytes;
  int error = 0;
  std::exception_ptr failure;
};

using Channel = asio::experimental::channel<void(boost::system::error_code, Message)>;

// The text of a UTF-8 decoding error, naming where the bytes go wrong.
std::string utf8_error_text(std::string_view bytes) {
  // Each pass checks one sequence starting at i, so i is the index of the first bad sequence when
  // a message is returned.
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto b = static_cast<unsigned char>(bytes[i]);
    // The lead byte gives the length of the sequence. C0 and C1 could only start overlong forms
    // and F5 upwards would exceed U+10FFFF, so these get width 0, as does a stray continuation
    // byte.
    std::size_t width = b < 0x80 ? 1 : (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3
                                     : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
    if (width == 0) return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    std::size_t good = 1;
    for (; good < width && i + good < bytes.size(); ++good) {
      auto c = static_cast<unsigned char>(bytes[i + good]);
      // The second byte has a narrower range after four lead bytes: E0 and F0 would otherwise
      // allow overlong forms, ED surrogates, and F4 values above U+10FFFF.
      unsigned char low = 0x80, high = 0xBF;
      if (good == 1) {
        if (b == 0xE0) low = 0xA0;
        if (b == 0xED) high = 0x9F;
        if (b == 0xF0) low = 0x90;
        if (b == 0xF4) high = 0x8F;
      }
      if (c < low || c > high) break;
    }
    if (good == width) {
      i += width;
      continue;
    }
    // Running out of input differs from meeting a wrong byte. For 61 E2 82, i is 1 and good
    // reaches 2 at the end: incomplete from index 1. For 61 E2 82 7A, the byte 7A breaks the loop:
    // invalid sequence of 2 bytes from index 1.
    if (i + good == bytes.size()) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", good, i);
  }
  return "invalid utf-8";
}

// Owns its pipe end, which closes when the coroutine ends. It finishes with reader_done at end of
// file or with read_error, not both; the error ends the work by itself, so the open-reader count
// no longer matters then.
asio::awaitable<void> read_pipe(std::shared_ptr<Channel> channel, ChildProcess::Pipe pipe, Stream stream) {
  for (;;) {
    Message message;
    message.stream = stream;
    message.bytes.resize(kChunkSize);
    boost::system::error_code ec;
    std::size_t n = co_await pipe.async_read_some(asio::buffer(message.bytes), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) break;
    // Aborted by the shutdown: nobody takes messages any more, so nothing is sent.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      message.kind = Message::Kind::read_error;
      message.error = ec.value();
      message.bytes.clear();
      co_await channel->async_send({}, std::move(message), asio::use_awaitable);
      co_return;
    }
    message.bytes.resize(n);
    // Waits while the channel is full. A slow line callback thus holds back the reader and, once
    // the pipe fills up, the child too.
    co_await channel->async_send({}, std::move(message), asio::use_awaitable);
  }
  Message done;
  done.kind = Message::Kind::reader_done;
  done.stream = stream;
  co_await channel->async_send({}, std::move(done), asio::use_awaitable);
}

// Reports the child's exit (observed, not reaped) to the run.
asio::awaitable<void> watch_exit(std::shared_ptr<Channel> channel, ChildProcess* child) {
  Message message;
  message.kind = Message::Kind::exited;
  try {
    co_await child->wait_exit();
  } catch (const boost::system::system_error& e) {
    // An abort is not a failed wait: it has to end this task instead of being reported as a
    // message.
    if (e.code() == asio::error::operation_aborted) throw;
    message.kind = Message::Kind::wait_failed;
    message.failure = std::current_exception();
  } catch (const OsError&) {
    message.kind = Message::Kind::wait_failed;
    message.failure = std::current_exception();
  }
  // Sent after the handlers because co_await is not allowed inside a catch block.
  co_await channel->async_send({}, std::move(message), asio::use_awaitable);
}

// Writes the input bytes, then closes the pipe. A failed write means the
// child exited or closed its input; it is ignored.
asio::awaitable<void> write_process_stdin(ChildProcess::Pipe pipe, std::string bytes) {
  // Pipe and bytes are held by value in the coroutine frame, so the buffer stays valid across the
  // write, and the end of the frame closes the pipe, which the child sees as end of input.
  boost::system::error_code ignored;
  co_await asio::async_write(pipe, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ignored));
}

// One run, from the spawn on. Destroyed before the run finished (its
// coroutine cancelled or destroyed), it drops a callback step unfinished,
// aborts its tasks and lets the child's handle kill the group and the child.
class Run {
 public:
  // program and options are kept by reference and must outlive the run. The channel is built from
  // the member executor_, the parameter having been moved from, so executor_ has to stay declared
  // before channel_.
  Run(asio::any_io_executor executor, const std::string& program, RunOptions& options,
      std::unique_ptr<ChildProcess> child)
      : executor_(std::move(executor)),
        program_(program),
        options_(options),
        child_(std::move(child)),
        channel_(std::make_shared<Channel>(executor_, kChannelCapacity)) {}

  ~Run() {
    // A destructor cannot await, so tasks are aborted here without being joined. They share
    // ownership of the channel, which may therefore outlive the run.
    if (step_) step_->abort();
    for (auto& task : tasks_) task.abort();
    channel_->close();
  }

  asio::awaitable<ProcessOutput> execute() {
    start_tasks();
    auto work_branch = work();
    auto cancel_branch = options_.cancel.cancelled();
    auto deadline_branch = options_.timeout ? sleep_for(*options_.timeout) : sleep_forever();
    // The || operator takes the first branch that completes without an exception and cancels the
    // others. This is why work() returns its error as a value: a thrown one would not win, and the
    // race would go on until the deadline or the token.
    auto winner = co_await (std::move(work_branch) || std::move(cancel_branch) || std::move(deadline_branch));
    std::exception_ptr outcome;
    if (winner.index() == 0) {
      outcome = std::get<0>(winner);
    } else if (winner.index() == 1) {
      outcome = std::make_exception_ptr(Error("Interrupted"));
    } else {
      outcome = std::make_exception_ptr(Error(fmt::format("{} timed out", program_)));
    }

    // Both run side by side, so a callback step still under way does not delay stopping the child.
    auto stop = stop_child(outcome != nullptr);
    auto finish = finish_step();
    std::exception_ptr step_error = co_await (std::move(stop) && std::move(finish));
    // A step that fails in shutdown takes precedence over the outcome. A step that failed during
    // the work has already left the slot, so its own error arrives as the outcome.
    if (step_error) throw Error("Accepted process event callback failed during shutdown", step_error);
    if (outcome) std::rethrow_exception(outcome);
    ProcessOutput output;
    output.stdout = utf8_lossy(captured_);
    output.stderr = printable_text(stderr_tail_);
    co_return output;
  }

 private:
  void start_tasks() {
    if (child_->stdin_pipe) {
      if (options_.stdin && !options_.stdin->empty()) {
        asio::co_spawn(executor_, write_process_stdin(std::move(*child_->stdin_pipe), *options_.stdin), asio::detached);
      }
      // Done in either case: with no input to write, this closes the pipe at once, so a child that
      // reads its input gets end of file instead of waiting.
      child_->stdin_pipe.reset();
    }
    for (auto [pipe, stream] : {std::pair{&child_->stdout_pipe, Stream::out}, std::pair{&child_->stderr_pipe, Stream::err}}) {
      if (!*pipe) continue;
      tasks_.emplace_back(executor_, read_pipe(channel_, std::move(**pipe), stream));
      pipe->reset();
      // Must match the reader_done messages to come, since work() keeps receiving until the count
      // is back at 0.
      ++readers_open_;
    }
    tasks_.emplace_back(executor_, watch_exit(channel_, child_.get()));
  }

  // The outcome of the work: null for success. Never throws, except when the
  // run itself is cancelled (so that `||` above sees the end of this branch).
  asio::awaitable<std::exception_ptr> work() {
    std::exception_ptr outcome;
    try {
      while (readers_open_ > 0) co_await receive_and_handle();
      // Both pipes are at their end, so what is left is a last line without a line feed: output
      // "a\nb" delivers "a" while reading and "b" here.
      if (options_.line_callback && pending_start_ < pending_.size()) {
        std::string last = pending_.substr(pending_start_);
        pending_.clear();
        pending_start_ = 0;
        pending_scanned_ = 0;
        if (!is_valid_utf8(last)) throw Error(utf8_error_text(last));
        co_await accept_process_line(std::move(last));
      }
      while (!child_->exit_status()) co_await receive_and_handle();
      // The loop before this tests the status, not the message, because the exited message may
      // have been taken while the pipes were still open.
      const ExitStatus& status = *child_->exit_status();
      if (!status.success()) {
        std::string tail = printable_text(stderr_tail_);
        std::string message = fmt::format("{} exited {}: {}", program_, describe_exit_status(status), tail);
        throw ProcessExitError(std::move(message), std::move(tail));
      }
    } catch (...) {
      outcome = std::current_exception();
    }
    auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled != asio::cancellation_type::none) std::rethrow_exception(outcome);
    co_return outcome;
  }

  // A received message is named before it is handed on: g++ 12 destroys a
  // temporary of an aggregate in a co_await expression twice.
  asio::awaitable<void> receive_and_handle() {
    Message message = co_await channel_->async_receive(asio::use_awaitable);
    co_await handle(message);
  }

  asio::awaitable<void> handle(Message& message) {
    switch (message.kind) {
      case Message::Kind::exited:
        // Without this, a descendant that inherited a pipe could keep its write end open, and the
        // readers would not reach end of file. Bytes already in the pipes are still read.
        if (options_.process_group) child_->guard().signal_group(SIGKILL);  // descendants holding the pipes die
        co_return;
      case Message::Kind::wait_failed:
        std::rethrow_exception(message.failure);
      case Message::Kind::read_error:
        throw OsError(message.error);
      case Message::Kind::reader_done:
        --readers_open_;
        co_return;
      case Message::Kind::chunk:
        break;
    }
    if (options_.capture_stdout) {
      // Counts both streams, before anything is stored: with max_output 10, 6 bytes of output and
      // 5 of standard error make 11 and fail, while exactly 10 pass.
      total_ += message.bytes.size();
      if (total_ > options_.max_output) throw OutputLimitExceeded("Process output limit exceeded");
    }
    if (message.stream == Stream::err) {
      if (options_.echo_stderr) echo_to_own_stderr(message.bytes);
      stderr_tail_ += message.bytes;
      // Drops the oldest bytes: 65000 kept plus 8192 new are 73192, so the first 7656 go.
      if (stderr_tail_.size() > kStderrTail) stderr_tail_.erase(0, stderr_tail_.size() - kStderrTail);
      co_return;
    }
    if (options_.capture_stdout) captured_ += message.bytes;
    if (options_.line_callback) {
      pending_ += message.bytes;
      co_await deliver_lines();
    }
  }

  asio::awaitable<void> deliver_lines() {
    for (;;) {
      // A long unfinished line is searched once, not again with each chunk.
      std::size_t end = pending_.find('\n', std::max(pending_start_, pending_scanned_));
      if (end == std::string::npos) {
        // Delivered bytes are removed once per call, not once per line. For "a\nbc", "a" is
        // delivered with pending_start_ at 2, then this leaves "bc" with pending_scanned_ 2, where
        // the search resumes with the next chunk.
        pending_.erase(0, pending_start_);
        pending_start_ = 0;
        pending_scanned_ = pending_.size();
        if (pending_.size() > options_.max_output) throw OutputLimitExceeded("Process output line limit exceeded");
        co_return;
      }
      // The line feed is not counted, and a line of exactly max_output bytes passes.
      if (end - pending_start_ > options_.max_output) throw OutputLimitExceeded("Process output line limit exceeded");
      std::string line = pending_.substr(pending_start_, end - pending_start_);
      pending_start_ = end + 1;
      // Checked per line, not per chunk, because a chunk may end in the middle of a multi-byte
      // character.
      if (!is_valid_utf8(line)) {
        throw Error("Invalid UTF-8 process event", std::make_exception_ptr(Error(utf8_error_text(line))));
      }
      co_await accept_process_line(std::move(line));
    }
  }

  // The step lives in the run's slot, so that a step cut off by the deadline
  // or the token is finished during shutdown.
  asio::awaitable<void> accept_process_line(std::string line) {
    if (step_) step_->abort();
    step_.emplace(executor_, options_.line_callback(std::move(line)));
    co_await step_->join();
    // Copied out first, since reset() destroys the task. An empty slot afterwards tells
    // finish_step() that nothing is left to wait for.
    std::exception_ptr error = step_->error();
    step_.reset();
    if (error) std::rethrow_exception(error);
  }

  asio::awaitable<std::exception_ptr> finish_step() {
    // The slot is filled only if the work was cut off while awaiting a callback. The run's
    // deadline no longer applies to this wait.
    if (!step_) co_return nullptr;
    co_await step_->join();
    std::exception_ptr error = step_->error();
    step_.reset();
    co_return error;
  }

  asio::awaitable<void> stop_child(bool failed) {
    // The tree's grace counts from here, so time spent waiting for the child is part of it: with a
    // tree grace of 5 s, a child that takes 2 s to end leaves its descendants 3 s.
    const auto stop_start = std::chrono::steady_clock::now();
    // Found while the child runs: once it has ended, its descendants have other parents.
    std::optional<ProcessTree> tree;
    if (failed && options_.tree_grace && !child_->exit_status()) tree.emplace(child_->pid());
    auto& guard = child_->guard();
    // A successful run sends no signal here. A failed one does so even after the child's exit, as
    // long as the guard is still armed.
    if (failed && !(child_->exit_status() && !guard.armed())) {
      child_->signal(SIGINT);
      if (!child_->exit_status()) {
        auto exit = wait_exit_quietly();
        auto grace = sleep_for(options_.kill_grace);
        auto first = co_await (std::move(exit) || std::move(grace));
        // Index 1 means the grace period ran out before the child ended.
        if (first.index() == 1) {
          child_->signal(SIGKILL);
          ::kill(child_->pid(), SIGKILL);
          co_await wait_exit_quietly();
        }
      }
    }
    guard.consume();
    // All are aborted before the first join, so they wind down together. The joins come before
    // reap() because the exit watcher works on child_ through a plain pointer.
    for (auto& task : tasks_) task.abort();
    for (auto& task : tasks_) co_await task.join();
    tasks_.clear();
    if (tree) co_await end_process_tree(*tree, stop_start + *options_.tree_grace);
    // Last, because an ended child keeps its pid only until it is reaped; after that the number
    // may belong to another process.
    child_->reap();
  }

  asio::awaitable<void> wait_exit_quietly() {
    // Swallows OsError only. An abort arrives as another type and passes through, which lets the
    // grace race above cancel this wait.
    try {
      co_await child_->wait_exit();
    } catch (const OsError&) {
      // Waiting failed: the shutdown goes on; the child's handle reaps it later.
    }
  }

  asio::any_io_executor executor_;
  const std::string& program_;
  RunOptions& options_;
  std::unique_ptr<ChildProcess> child_;
  std::shared_ptr<Channel> channel_;
  std::vector<Task> tasks_;  // the readers, then the exit watcher
  // Filled only while a callback step has not been seen through to its end.
  std::optional<Task> step_;
  int readers_open_ = 0;
  std::string captured_;
  std::string stderr_tail_;
  std::string pending_;  // unfinished line bytes from pending_start_ on
  std::size_t pending_start_ = 0;
  // It can lag behind pending_start_ while lines are being delivered, so the search starts from
  // the larger of the two.
  std::size_t pending_scanned_ = 0;  // pending_ up to here holds no line feed
  std::size_t total_ = 0;
};

}  // namespace

RunOptions default_run_options() { return RunOptions{}; }

void echo_to_own_stderr(std::string_view bytes) {
  try {
    write_all(STDERR_FILENO, bytes);
  } catch (const std::exception&) {
    // Dropped: the child's own exit decides the run.
  }
}

asio::awaitable<ProcessOutput> run_process(std::string program, std::vector<std::string> args, RunOptions options) {
  // Tested before the spawn, so a run already cancelled starts no child.
  if (options.cancel.is_cancelled()) throw Error("Interrupted");
  ignore_sigpipe();
  auto executor = co_await asio::this_coro::executor;
  SpawnRequest request;
  request.program = program;
  request.args = std::move(args);
  // Only an unset environment gets the default; one that is set but empty is used as it is.
  request.env = options.env ? *options.env : systemctl_user_env();
  request.cwd = options.cwd;
  request.process_group = options.process_group;
  request.inherit_stdio = options.inherit_stdio;
  request.pipe_stderr = options.inherit_stdio && options.echo_stderr;
  request.parent_death_signal = options.parent_death_signal;
  std::unique_ptr<ChildProcess> child;
  try {
    child = ChildProcess::start(executor, request);
  } catch (...) {
    throw Error(fmt::format("Cannot start {}", program), std::current_exception());
  }
  // The run refers to program and options in this coroutine's frame, so it has to be awaited here
  // and cannot be handed out.
  Run run(executor, program, options, std::move(child));
  co_return co_await run.execute();
}

}  // namespace tarv
