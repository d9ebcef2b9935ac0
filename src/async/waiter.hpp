// The one suspended-operation record behind CancellationToken, Notify,
// AsyncMutex and the blocking pool. Internal to src/async.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace tarv::async_detail {

using WaitHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

// One waiting operation. It completes exactly once: through complete(), from
// any thread, or through its own per-operation cancellation (any type), which
// completes it with operation_aborted. The completion is always posted to the
// handler's executor, never run inline, and the executor counts the wait as
// outstanding work until then. When the io_context shuts down, a pending
// waiter's handler is dropped unrun, as Asio drops its own pending operations,
// so that the suspended coroutine is destroyed rather than leaked.
class Waiter {
 public:
  // `on_cancelled` runs on the waiting thread, outside the waiter's lock, when
  // cancellation completed the operation; owners use it to forget the waiter.
  // `executor` is the handler's associated executor (a coroutine's).
  static std::shared_ptr<Waiter> start(WaitHandler handler, const boost::asio::any_io_executor& executor,
                                       std::function<void()> on_cancelled = {});

  // Completes with `ec` unless the operation already completed; true when this
  // call completed it. `on_abandoned` runs if the posted completion is
  // destroyed without running (its executor shut down), so that what the
  // completion carried (a mutex, say) is handed back.
  bool complete(boost::system::error_code ec, std::function<void()> on_abandoned = {});

  Waiter(WaitHandler handler, const boost::asio::any_io_executor& executor, std::function<void()> on_cancelled);
  ~Waiter();

  // Drops the handler unrun: the io_context shuts down.
  void abandon();

  struct Registry;

 private:
  std::shared_ptr<Registry> registry_;
  std::mutex mutex_;
  WaitHandler handler_;
  boost::asio::any_io_executor work_;
  std::function<void()> on_cancelled_;
};

// The shared part of every primitive's state: its lock and its waiters.
struct WaitingState : std::enable_shared_from_this<WaitingState> {
  std::mutex mutex;
  bool closed = false;  // the primitive is gone; later waits are aborted
  std::list<std::shared_ptr<Waiter>> waiters;

  // A waiter whose cancellation removes it from `waiters`. Call unlocked.
  std::shared_ptr<Waiter> start_waiter(WaitHandler handler, const boost::asio::any_io_executor& executor);
  // Marks the state closed and completes every waiter with operation_aborted.
  void close();
};

// Suspends the calling coroutine until the waiter that `start` receives
// completes; a completion with an error throws it. `start` must be a local of
// the awaiting coroutine: g++ 12 destroys the initiation object of a
// use_awaitable operation twice, so the initiation holds only a pointer.
template <class Start>
auto wait_for(Start& start) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [start = &start](auto handler) {
        boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
        (*start)(WaitHandler(std::move(handler)), executor);
      },
      boost::asio::use_awaitable);
}

}  // namespace tarv::async_detail
