/*
 * Drives the periodic passes of the service and the long store jobs they share. Each loop asks its
 * schedule for the next tick, sleeps until it is due, runs one pass and asks again, so passes of
 * one loop do not overlap. A failed pass is printed and the loop goes on. Pruning and key marking
 * work in batches and look at the shutdown between them, so stopping does not wait for the whole
 * store.
 */
#include "service/service_loop.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/give_way.hpp"
#include "async/sleep.hpp"
#include "github/github_api.hpp"
#include "service/event_processing.hpp"
#include "service/publication.hpp"
#include "service/records.hpp"
#include "service/service_notices.hpp"
#include "service/service_state.hpp"
#include "service/sliced_read.hpp"
#include "store/pruning.hpp"
#include "store/status_marks.hpp"
#include "store/store.hpp"

namespace tarv {

namespace asio = boost::asio;

namespace {

// A steady clock, so setting the system time neither delays ticks nor sets off extra ones.
std::int64_t steady_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The pass's failure stops here; if it escaped, it would end the loop for good.
asio::awaitable<void> run_pass(std::shared_ptr<ServiceState> state, ServiceLoopKind kind) {
  std::exception_ptr failure;
  try {
    switch (kind) {
      case ServiceLoopKind::events:
        co_await process_pending_events(state);
        break;
      case ServiceLoopKind::publications:
        co_await run_publication_stage(state);
        break;
      case ServiceLoopKind::retention:
        co_await run_retention_pass(state);
        break;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) print_service_notice("Service task deferred: ", failure);
}

}  // namespace

// The period is raised to at least 1 because take_next divides by it. The first tick is due at
// `start` itself.
TickSchedule::TickSchedule(std::int64_t start, std::int64_t period)
    : start_(start), period_(std::max<std::int64_t>(period, 1)), next_(start) {}

std::int64_t TickSchedule::take_next(std::int64_t now) {
  // A tick due exactly at `now` counts as on time.
  if (next_ >= now) {
    const std::int64_t due = next_;
    next_ += period_;
    return due;
  }
  // Missed: one tick now, the next on the alignment after now.
  next_ = start_ + ((now - start_) / period_ + 1) * period_;
  return now;
}

asio::awaitable<void> run_service_loop(std::shared_ptr<ServiceState> state, CancellationToken shutdown,
                                       ServiceLoopKind kind) {
  std::int64_t period = kServicePollIntervalMs;
  if (kind == ServiceLoopKind::retention) period = std::max<std::int64_t>(json_i64_field(state->config, "auditIntervalMs"), 1);
  const std::int64_t start = steady_ms();
  TickSchedule ticks(start, period);
  // The Events and Publications loops skip the tick due at start, so their
  // first pass comes one period later.
  if (kind != ServiceLoopKind::retention) ticks.take_next(start);
  for (;;) {
    if (shutdown.is_cancelled()) co_return;
    // Read anew on each turn, after the last pass, so the time that pass took counts towards the
    // next tick.
    const std::int64_t now = steady_ms();
    const std::int64_t due = ticks.take_next(now);
    if (due > now) {
      const bool slept = co_await sleep_unless_cancelled(std::chrono::milliseconds(due - now), shutdown);
      // A shutdown during the sleep ends the loop without another pass.
      if (!slept || shutdown.is_cancelled()) co_return;
    }
    co_await run_pass(state, kind);
  }
}

asio::awaitable<void> prune_in_batches(Store& store, std::int64_t retention_days, CancellationToken stop) {
  // Jobs per batch at most: each is parsed and written whole, report
  // included, so a batch mostly ends with its slice of time.
  constexpr std::size_t kPruneBatch = 64;
  // The cursor is made once and passed to every batch, so all of them belong to the same pruning
  // pass.
  PruningCursor cursor = store.with_lock([&](Connection& c) { return start_pruning(c, retention_days); });
  GiveWay give_way;
  // Starts true so that the first batch runs; after that each batch reports whether more is left.
  bool left = true;
  co_await read_in_slices(
      store, give_way, [&] { return left && !stop.is_cancelled(); },
      [&](Connection& c, SliceEnd end) { return prune_expired_batch(c, cursor, kPruneBatch, end); },
      [&](bool more) { left = more; });
}

asio::awaitable<void> mark_upgraded_store(std::shared_ptr<ServiceState> state) {
  constexpr std::size_t kKeysPerBatch = 256;
  std::exception_ptr failure;
  try {
    GiveWay give_way;
    bool left = true;
    co_await read_in_slices(
        *state->store, give_way, [&] { return left && !state->shutdown.is_cancelled(); },
        [&](Connection& c, SliceEnd end) { return mark_upgraded_keys(c, kKeysPerBatch, end); },
        [&](bool more) { left = more; });
  } catch (...) {
    failure = std::current_exception();
  }
  // The next start goes on from where this one stopped.
  if (failure) print_service_notice("Service task deferred: ", failure);
}

asio::awaitable<void> run_retention_pass(std::shared_ptr<ServiceState> state) {
  const Json* app = json_find(state->config, "app");
  // Without a connected app the pass ends here, before the pruning as well.
  if (app == nullptr || app->is_null()) co_return;
  const std::int64_t days = json_i64_field(state->config, "retentionDays");
  co_await prune_in_batches(*state->store, days, state->shutdown);
  // Pruning returns normally when a shutdown cuts it short, so the token is checked again before
  // the redelivery begins. If pruning throws, the redelivery is left to a later pass.
  if (state->shutdown.is_cancelled()) co_return;
  co_await state->github->redeliver_failed_deliveries();
}

}  // namespace tarv
