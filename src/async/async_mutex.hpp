// An asynchronous mutex: lock() suspends the task, not the thread, and hands
// the mutex to waiters in arrival order. The guard releases it when it dies.
// Safe to use from any thread.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace tarv {

class AsyncMutexGuard;

class AsyncMutex {
 public:
  struct State;

  AsyncMutex();
  ~AsyncMutex();  // pending lock() calls end with operation_aborted
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // A cancelled lock() (a lost `a || b` race) ends with operation_aborted and
  // takes nothing; a mutex handed to a lock() whose result is discarded is
  // released again by the discarded guard.
  boost::asio::awaitable<AsyncMutexGuard> lock();
  std::optional<AsyncMutexGuard> try_lock();

 private:
  static boost::asio::awaitable<AsyncMutexGuard> lock_state(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

class AsyncMutexGuard {
 public:
  AsyncMutexGuard(AsyncMutexGuard&& other) noexcept : state_(std::move(other.state_)) {}
  AsyncMutexGuard& operator=(AsyncMutexGuard&& other) noexcept;
  ~AsyncMutexGuard() { unlock(); }

  // Releases the mutex now; later calls and the destructor do nothing.
  void unlock();

 private:
  friend class AsyncMutex;
  explicit AsyncMutexGuard(std::shared_ptr<AsyncMutex::State> state) : state_(std::move(state)) {}
  std::shared_ptr<AsyncMutex::State> state_;
};

}  // namespace tarv
