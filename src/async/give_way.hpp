// Long loops on the service thread give way to the other handlers (requests,
// webhooks) every few milliseconds of work, so that none waits behind them.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace tarv {

class GiveWay {
 public:
  explicit GiveWay(std::chrono::steady_clock::duration slice = std::chrono::milliseconds(2))
      : slice_(slice), since_(std::chrono::steady_clock::now()) {}

  // Suspends once through the executor when the slice of work is used up.
  boost::asio::awaitable<void> when_due();

 private:
  std::chrono::steady_clock::duration slice_;
  std::chrono::steady_clock::time_point since_;
};

}  // namespace tarv
