#include "async/give_way.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarv {

namespace {

// A round that took less than this ran nothing but the reactor's look (a
// system call that finds nothing ready takes a few microseconds).
constexpr auto kQuietRound = std::chrono::microseconds(20);
// Rounds at most: requests that keep coming do not stop the loop for good.
constexpr int kMostRounds = 32;

}  // namespace

boost::asio::awaitable<void> GiveWay::when_due() {
  if (Clock::now() < slice_end()) co_return;
  auto executor = co_await boost::asio::this_coro::executor;
  for (int round = 0; round < kMostRounds; ++round) {
    const Clock::time_point before = Clock::now();
    // A post lands behind every handler already queued and the reactor's
    // turn; what that turn finds ready is queued behind this coroutine, so a
    // second round runs it, and a round that comes back at once ends.
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
    if (round > 0 && Clock::now() - before < kQuietRound) break;
  }
  since_ = Clock::now();
}

}  // namespace tarv
