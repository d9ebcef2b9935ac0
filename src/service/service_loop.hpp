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

class Store;

// A pruning pass (store/pruning.hpp) in batches that each commit and give way
// to the other handlers; once `stop` is raised it ends between batches, and
// the next pass prunes the rest.
boost::asio::awaitable<void> prune_in_batches(Store& store, std::int64_t retention_days, CancellationToken stop);

// The one-off marking of every key of a store upgraded to the status marks
// (store/status_marks.hpp), after the service listens: in batches that give
// way, until done or the shutdown. Never fails: a failure is printed.
boost::asio::awaitable<void> mark_upgraded_store(std::shared_ptr<ServiceState> state);

// The Retention pass: pruning, then redelivery of failed webhook deliveries,
// only while a GitHub App is connected.
boost::asio::awaitable<void> run_retention_pass(std::shared_ptr<ServiceState> state);

}  // namespace tarv
