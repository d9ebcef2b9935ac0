/*
 * Grants the mutex either at once, through try_acquire(), or later, by handing it to a queued
 * waiter. release() leaves locked set while it passes ownership to the oldest waiter, so a
 * newcomer cannot slip in between; the flag is cleared only when the queue is empty. Mutex object,
 * guards and waiting coroutines share one State, whose own lock is let go before a waiter is
 * completed.
 */
#include "async/async_mutex.hpp"

#include <list>
#include <mutex>

#include <boost/asio/error.hpp>

#include "async/waiter.hpp"

namespace asio = boost::asio;

namespace tarv {

using async_detail::Waiter;
using async_detail::WaitHandler;

struct AsyncMutex::State : async_detail::WaitingState {
  bool locked = false;

  bool try_acquire() {
    std::lock_guard lock(mutex);
    if (locked || closed) return false;
    locked = true;
    return true;
  }

  // Completes with success only when the mutex was handed to this waiter.
  void wait(WaitHandler handler, const asio::any_io_executor& executor) {
    auto waiter = start_waiter(std::move(handler), executor);
    {
      std::lock_guard lock(mutex);
      if (closed) {
      } else if (!locked) {
        // The holder may have released since try_acquire() failed. Without this second look the
        // waiter would queue with nobody left to wake it.
        locked = true;
      } else {
        waiters.push_back(std::move(waiter));
        return;
      }
    }
    hand_over(waiter);
  }

  // Passes ownership to the next waiter, or unlocks.
  void release() {
    for (;;) {
      std::shared_ptr<Waiter> next;
      {
        std::lock_guard lock(mutex);
        if (waiters.empty()) {
          locked = false;
          return;
        }
        next = std::move(waiters.front());
        waiters.pop_front();
      }
      // False means this waiter did not take the mutex, so the next one is tried.
      if (hand_over(next)) return;
    }
  }

  bool hand_over(const std::shared_ptr<Waiter>& waiter) {
    bool is_closed;
    {
      std::lock_guard lock(mutex);
      is_closed = closed;
    }
    if (is_closed) return waiter->complete(asio::error::operation_aborted);
    // A completion that never runs (its executor is gone) gives the mutex back.
    std::weak_ptr<State> weak = std::static_pointer_cast<State>(shared_from_this());
    return waiter->complete({}, [weak] {
      if (auto self = weak.lock()) self->release();
    });
  }
};

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

AsyncMutex::~AsyncMutex() { state_->close(); }

namespace {
asio::awaitable<void> wait_for_handover(std::shared_ptr<AsyncMutex::State> state) {
  auto start = [state](WaitHandler handler, const asio::any_io_executor& executor) { state->wait(std::move(handler), executor); };
  co_await async_detail::wait_for(start);
}
}  // namespace

// A coroutine of the state, not of `this`: the mutex may die while a lock waits.
asio::awaitable<AsyncMutexGuard> AsyncMutex::lock_state(std::shared_ptr<State> state) {
  if (state->try_acquire()) co_return AsyncMutexGuard(state);
  co_await wait_for_handover(state);
  co_return AsyncMutexGuard(state);
}

asio::awaitable<AsyncMutexGuard> AsyncMutex::lock() { return lock_state(state_); }

std::optional<AsyncMutexGuard> AsyncMutex::try_lock() {
  if (!state_->try_acquire()) return std::nullopt;
  return AsyncMutexGuard(state_);
}

AsyncMutexGuard& AsyncMutexGuard::operator=(AsyncMutexGuard&& other) noexcept {
  if (this != &other) {
    // Gives up the mutex held so far before taking over the other; the self-check keeps a
    // self-move from releasing it.
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncMutexGuard::unlock() {
  // Moving the pointer out leaves the guard empty, so a second call releases nothing.
  if (auto state = std::move(state_)) state->release();
}

}  // namespace tarv
