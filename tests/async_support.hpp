// Runs a coroutine on an io_context with a deadline, for tests of
// asynchronous code. A task that does not finish in time fails the test.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/signals.hpp"

namespace tarv::test {

template <class T>
T run_async(boost::asio::io_context& io, boost::asio::awaitable<T> task,
            std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
  bool done = false;
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  auto on_done = [&](std::exception_ptr e, auto... result) {
    done = true;
    error = e;
    if constexpr (!std::is_void_v<T>) {
      if (!e) value.emplace(std::move(result)...);
    }
  };
  boost::asio::co_spawn(io, std::move(task), on_done);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (!done && std::chrono::steady_clock::now() < deadline) {
    if (io.run_one_until(deadline) == 0 && io.stopped()) break;
  }
  if (!done) throw std::runtime_error("asynchronous test task did not finish in time");
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

// The same on a fresh io_context of the calling thread.
template <class T>
T run_async(boost::asio::awaitable<T> task,
            std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
  boost::asio::io_context io;
  return run_async(io, std::move(task), limit);
}

// Runs the io_context's handlers until the condition holds, for work that
// comes back from another thread (the blocking pool); false after the limit.
template <class Condition>
bool run_until(boost::asio::io_context& io, Condition condition,
               std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    io.run_one_for(std::chrono::milliseconds(10));
    if (io.stopped()) io.restart();
  }
  return true;
}

// A step that sends the process `signal` and ends in the turn in which the
// signal is taken from the sets listening for it: its own listener, made
// after theirs, is served first, so the step ends while their completions
// are still queued. Gives `result`.
inline boost::asio::awaitable<int> end_as_signal_arrives(int signal, int result) {
  const std::vector<int> signals = {signal};  // named: g++ 12 mishandles a braced list here
  SignalListener first(co_await boost::asio::this_coro::executor, signals);
  ::kill(::getpid(), signal);
  co_await first.next();
  co_return result;
}

}  // namespace tarv::test
