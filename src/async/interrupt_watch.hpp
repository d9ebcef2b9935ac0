// SIGINT, SIGTERM and SIGHUP for a command that stages files or starts
// children: it listens from its start, so a signal never takes the default
// action (which runs no destructor), and races each long step against them.
// Whatever a step leaves behind is cleaned up by the unwinding that follows.
// A signal is recorded the moment it is taken from the set: when it comes in
// the turn in which a step ends, that step keeps its result and the next one
// fails at once.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/blocking_pool.hpp"
#include "async/cancellation_token.hpp"
#include "async/completion_signal.hpp"
#include "async/signals.hpp"
#include "util/error.hpp"

namespace tarv {

class InterruptWatch {
 public:
  // `message` is the command's interrupted error ("Update interrupted").
  InterruptWatch(const boost::asio::any_io_executor& executor, std::string message);
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  // The step raced against the signals. A signal drops the step (its frame
  // unwinds, so a child it runs is killed) and throws the interrupted error.
  template <class T>
  boost::asio::awaitable<T> race(boost::asio::awaitable<T> step) {
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    std::exception_ptr error;
    co_await race_erased(capture(std::move(step), &value, &error));
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) co_return std::move(*value);
  }

  // fn(stop) on the blocking pool, raced against the signals. A signal
  // cancels `stop` and waits for fn to return: fn is expected to stop at its
  // next check and fail, which becomes the interrupted error; a result that
  // fn completed anyway stands. A step that may block for ever where it
  // cannot look at `stop` (a read of a pipe or a terminal), and that holds
  // nothing by reference, is `abandonable`: a signal leaves it running and
  // drops its result.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&, const CancellationToken&>> run_blocking(F fn,
                                                                                         bool abandonable = false) {
    using R = std::invoke_result_t<F&, const CancellationToken&>;
    check();
    struct Job final : BlockingJob {
      Job(F f, CancellationToken t) : fn(std::move(f)), stop(std::move(t)) {}
      void run() noexcept override {
        try {
          if constexpr (std::is_void_v<R>) {
            fn(stop);
          } else {
            value.emplace(fn(stop));
          }
        } catch (...) {
          error = std::current_exception();
        }
        done.finish();
      }
      F fn;
      CancellationToken stop;
      std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
      std::exception_ptr error;
      CompletionSender done;
    };
    auto job = std::make_shared<Job>(std::move(fn), stop_);
    const bool finished = co_await await_job(job, job->done.receiver(), abandonable);
    if (!finished) throw Error(message_);
    if (job->error) {
      if (interrupted_) throw Error(message_);
      std::rethrow_exception(job->error);
    }
    if constexpr (!std::is_void_v<R>) co_return std::move(*job->value);
  }

  // Completes once a signal has been recorded (at once when one already
  // was), for a caller that races its own steps. A failing listener throws:
  // it must not read as a signal.
  boost::asio::awaitable<void> signalled();

  // The next signal taken from the set, recorded before it is returned; for a
  // caller that passes each signal on.
  boost::asio::awaitable<int> next();

  // Throws the interrupted error once a signal has been seen.
  void check() const;
  bool interrupted() const { return interrupted_; }

 private:
  template <class T, class Slot>
  static boost::asio::awaitable<void> capture(boost::asio::awaitable<T> step, Slot* value, std::exception_ptr* error) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(step);
        value->emplace(true);
      } else {
        value->emplace(co_await std::move(step));
      }
    } catch (...) {
      *error = std::current_exception();
    }
  }

  boost::asio::awaitable<void> race_erased(boost::asio::awaitable<void> body);
  // False when an abandonable job was left running.
  boost::asio::awaitable<bool> await_job(std::shared_ptr<BlockingJob> job, CompletionReceiver finished,
                                         bool abandonable);
  boost::asio::awaitable<bool> next_signal();
  void record();

  SignalListener listener_;
  std::string message_;
  CancellationToken stop_;
  bool interrupted_ = false;
};

}  // namespace tarv
