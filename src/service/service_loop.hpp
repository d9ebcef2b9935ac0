// The service's periodic background loops: Events, Publications and Retention.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "async/cancellation_token.hpp"

namespace tarv {

struct ServiceState;

enum class ServiceLoopKind { events, publications, retention };

inline constexpr std::int64_t kServicePollIntervalMs = 1000;

// The ticks of a loop, every `period` ms counted from `start`. A tick missed
// while a pass overran fires at once, once; the ticks after it keep the
// alignment, so an overrun never becomes a burst of passes.
class TickSchedule {
 public:
  TickSchedule(std::int64_t start, std::int64_t period);
  // When the next tick fires, seen at `now`; the tick is taken.
  std::int64_t take_next(std::int64_t now);

 private:
  std::int64_t start_;
  std::int64_t period_;
  std::int64_t next_;
};

// Runs one pass of the kind on every tick until `shutdown` is raised; a pass
// in progress is finished first. Never fails: a failed pass is printed.
boost::asio::awaitable<void> run_service_loop(std::shared_ptr<ServiceState> state, CancellationToken shutdown,
                                              ServiceLoopKind kind);

// The Retention pass: pruning, then redelivery of failed webhook deliveries,
// only while a GitHub App is connected.
boost::asio::awaitable<void> run_retention_pass(std::shared_ptr<ServiceState> state);

}  // namespace tarv
