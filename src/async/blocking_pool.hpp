// The blocking pool: a small process-wide thread pool for work that may block
// (file system, joins, blocking reads). run_blocking() runs a function there
// and resumes the awaiting coroutine on its own executor with the result.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace boost::asio {
class thread_pool;
}

namespace tarv {

// The pool itself (created on first use, never destroyed, so that a job that
// still blocks at exit cannot hang the program's end).
boost::asio::thread_pool& blocking_pool();

struct BlockingJob {
  virtual ~BlockingJob() = default;
  virtual void run() noexcept = 0;
};

// Runs job->run() on the pool. A cancelled await ends at once with
// operation_aborted; the job keeps running and its result is dropped.
boost::asio::awaitable<void> run_blocking_job(std::shared_ptr<BlockingJob> job);

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  struct Job final : BlockingJob {
    explicit Job(F f) : fn(std::move(f)) {}
    void run() noexcept override {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
        } else {
          value.emplace(fn());
        }
      } catch (...) {
        error = std::current_exception();
      }
    }
    F fn;
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
    std::exception_ptr error;
  };
  auto job = std::make_shared<Job>(std::move(fn));
  co_await run_blocking_job(job);
  if (job->error) std::rethrow_exception(job->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*job->value);
}

}  // namespace tarv
