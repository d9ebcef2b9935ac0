/*
 * Wakes waiting coroutines one at a time or all together. One mutex guards the epoch, the permit
 * and the waiter list; wait() decides under it whether to end at once or to queue, and waiters are
 * completed after it is released. Waits share ownership of the State, so they can outlive the
 * Notify, whose destructor closes it.
 */
#include "async/notify.hpp"

#include <list>
#include <mutex>

#include <boost/asio/error.hpp>

#include "async/waiter.hpp"

namespace asio = boost::asio;

namespace tarv {

using async_detail::Waiter;
using async_detail::WaitHandler;

struct Notify::State : async_detail::WaitingState {
  std::uint64_t epoch = 0;  // counts notify_waiters() calls
  bool permit = false;

  void wait(std::uint64_t since, WaitHandler handler, const asio::any_io_executor& executor) {
    auto waiter = start_waiter(std::move(handler), executor);
    boost::system::error_code ec;
    {
      std::lock_guard lock(mutex);
      // The order of the tests matters: a changed epoch ends the wait before the permit is looked
      // at, so the permit stays for another wait. With notified() taken at epoch 4, one
      // notify_waiters() makes it 5 and wait(4) ends at once.
      if (closed) {
        ec = asio::error::operation_aborted;
      } else if (epoch != since) {
      } else if (permit) {
        permit = false;
      } else {
        waiters.push_back(std::move(waiter));
        return;
      }
    }
    waiter->complete(ec);
  }
};

Notify::Notify() : state_(std::make_shared<State>()) {}

Notify::~Notify() { state_->close(); }

void Notify::notify_one() {
  for (;;) {
    std::shared_ptr<Waiter> first;
    {
      std::lock_guard lock(state_->mutex);
      // The permit is a flag, not a count: three calls with nobody waiting let one later wait
      // through. The loop also ends here when every waiter it took off the list had already been
      // completed.
      if (state_->waiters.empty()) {
        state_->permit = true;
        return;
      }
      first = std::move(state_->waiters.front());
      state_->waiters.pop_front();
    }
    // A waiter whose cancellation won the race is skipped.
    if (first->complete({})) return;
  }
}

void Notify::notify_waiters() {
  std::list<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(state_->mutex);
    ++state_->epoch;
    woken.swap(state_->waiters);
  }
  for (auto& waiter : woken) waiter->complete({});
}

Notify::Notified Notify::notified() {
  std::lock_guard lock(state_->mutex);
  return Notified(state_, state_->epoch);
}

namespace {
// A coroutine of its own so that the frame holds copies, not `this`.
asio::awaitable<void> wait_on_notify(std::shared_ptr<Notify::State> state, std::uint64_t epoch) {
  auto start = [state, epoch](WaitHandler handler, const asio::any_io_executor& executor) {
    state->wait(epoch, std::move(handler), executor);
  };
  co_await async_detail::wait_for(start);
}
}  // namespace

asio::awaitable<void> Notify::Notified::wait() const { return wait_on_notify(state_, epoch_); }

}  // namespace tarv
