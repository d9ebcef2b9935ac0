// Sleeps on the current coroutine's executor. A sleep that loses an `a || b`
// race is cancelled like any other wait.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "async/cancellation_token.hpp"

namespace tarv {

boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds duration);
boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline);

// Never ends by itself: the side of a race that has no deadline.
boost::asio::awaitable<void> sleep_forever();

// A sleep that ends without throwing when its race is lost, for races where
// every side must return.
boost::asio::awaitable<void> quiet_sleep_for(std::chrono::milliseconds duration);

// Sleeps unless the token is cancelled first: true when the whole duration
// passed, false when the token's cancellation came first.
boost::asio::awaitable<bool> sleep_unless_cancelled(std::chrono::milliseconds duration,
                                                    const CancellationToken& token);

}  // namespace tarv
