/*
 * Suspends the calling coroutine on a timer that lives in the coroutine's own frame. The remaining
 * sleeps are built on the two plain timer waits: one swallows the cancellation error, another
 * races the wait against a token.
 */
#include "async/sleep.hpp"

#include <exception>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarv {

namespace asio = boost::asio;

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_forever() {
  co_await sleep_until(std::chrono::steady_clock::time_point::max());
}

asio::awaitable<void> quiet_sleep_for(std::chrono::milliseconds duration) {
  // Cancelling the timer's wait throws operation_aborted; it ends here, so a normal return does
  // not prove that the duration passed.
  try {
    co_await sleep_for(duration);
  } catch (const std::exception&) {
  }
}

asio::awaitable<bool> sleep_unless_cancelled(std::chrono::milliseconds duration,
                                             const CancellationToken& token) {
  using namespace asio::experimental::awaitable_operators;
  auto woke = co_await (token.cancelled() || sleep_for(duration));
  // The index follows the order of the operands: 0 is the token, 1 the sleep.
  co_return woke.index() == 1;
}

}  // namespace tarv
