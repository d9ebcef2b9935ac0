/*
 * Lets one side mark its work as finished and wakes the coroutines that wait for that. Sender and
 * receivers share a State whose mutex guards both the done flag and the waiter list, so a wait
 * either sees the flag set or is already on the list when finish() takes the list over. Once set,
 * the flag is never reset.
 */
#include "async/completion_signal.hpp"

#include <list>
#include <mutex>

#include "async/waiter.hpp"

namespace asio = boost::asio;

namespace tarv {

using async_detail::Waiter;
using async_detail::WaitHandler;

struct CompletionSender::State : async_detail::WaitingState {
  bool done = false;

  void wait(WaitHandler handler, const asio::any_io_executor& executor) {
    auto waiter = start_waiter(std::move(handler), executor);
    {
      std::lock_guard lock(mutex);
      if (!done) {
        waiters.push_back(std::move(waiter));
        return;
      }
    }
    // Completed after the lock is released, since complete() takes the waiter's and the registry's
    // own locks.
    waiter->complete({});
  }

  void finish() {
    std::list<std::shared_ptr<Waiter>> woken;
    {
      std::lock_guard lock(mutex);
      if (done) return;
      done = true;
      woken.swap(waiters);
    }
    for (auto& waiter : woken) waiter->complete({});
  }
};

CompletionSender::CompletionSender() : state_(std::make_shared<State>()) {}

CompletionSender& CompletionSender::operator=(CompletionSender&& other) noexcept {
  if (this != &other) {
    // The old state must be finished before it is replaced: receivers may still hold it, and no
    // sender would be left to wake them.
    finish();
    state_ = std::move(other.state_);
  }
  return *this;
}

void CompletionSender::finish() {
  if (state_) state_->finish();
}

CompletionReceiver CompletionSender::receiver() const { return CompletionReceiver(state_); }

bool CompletionReceiver::finished() const {
  std::lock_guard lock(state_->mutex);
  return state_->done;
}

namespace {
// A coroutine of its own so that the frame holds a copy of the state.
asio::awaitable<void> wait_on(std::shared_ptr<CompletionSender::State> state) {
  auto start = [state](WaitHandler handler, const asio::any_io_executor& executor) {
    state->wait(std::move(handler), executor);
  };
  co_await async_detail::wait_for(start);
}
}  // namespace

asio::awaitable<void> CompletionReceiver::wait() const { return wait_on(state_); }

}  // namespace tarv
