// Runs a coroutine to its end on a fresh io_context of the calling thread,
// with a limit so that a hang fails the test instead of blocking it.
#pragma once

#include <chrono>
#include <future>
#include <stdexcept>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace tarv::test {

template <class T>
T run_sync(boost::asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
  boost::asio::io_context io;
  std::future<T> result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run_for(limit);
  if (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    throw std::runtime_error("the coroutine did not finish in time");
  }
  return result.get();
}

}  // namespace tarv::test
