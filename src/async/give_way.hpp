// Long loops on the service thread give way to the other handlers (requests,
// webhooks) every few milliseconds of work, so that none waits behind them.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace tarv {

// The slice of a background pass's work between two give-ways.
inline constexpr std::chrono::milliseconds kPassSlice{2};

// The slice of a long answer that a caller waits for (the status document, a
// worker's maintenance): longer than a background pass's, so that beside a
// pass it gets most of the thread, and still short beside a request's wait.
inline constexpr std::chrono::milliseconds kAnswerSlice{8};

class GiveWay {
 public:
  using Clock = std::chrono::steady_clock;

  explicit GiveWay(Clock::duration slice = kPassSlice)
      : slice_(slice), since_(Clock::now()) {}

  // When the slice of work now running is used up: a batch that can stop
  // part way stops there, so that no slice holds the thread much longer.
  Clock::time_point slice_end() const { return since_ + slice_; }

  // Once the slice is used up, lets every handler that is ready run before
  // the loop goes on: it goes round the executor's queue, each round through
  // the reactor too (ready sockets, expired timers), until a round comes back
  // at once, so that a request's steps that follow one another all run first.
  boost::asio::awaitable<void> when_due();

 private:
  Clock::duration slice_;
  Clock::time_point since_;
};

}  // namespace tarv
