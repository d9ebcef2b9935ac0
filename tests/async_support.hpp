// Runs a coroutine on an io_context with a deadline, for tests of
// asynchronous code. A task that does not finish in time fails the test.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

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

}  // namespace tarv::test
