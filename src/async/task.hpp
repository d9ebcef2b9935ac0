// Task: a coroutine spawned on an executor with a handle to abort it and to
// await its end (a join handle). Dropping the handle detaches the task.
// abort() and join() belong on the task's executor's thread.
#pragma once

#include <exception>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tarv {

class Task {
 public:
  Task(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> body);
  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) noexcept = default;
  ~Task() = default;

  // Cancels the task's pending operation (terminal cancellation), so that it
  // unwinds; does nothing once it has ended.
  void abort();
  // Completes once the task has ended (at once when it has). A cancelled join
  // ends with operation_aborted and leaves the task running.
  boost::asio::awaitable<void> join() const;
  bool finished() const;
  // What the task threw, once it has ended (null for a normal end).
  std::exception_ptr error() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarv
