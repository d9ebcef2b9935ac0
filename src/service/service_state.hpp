// What every request handler and background task of the service shares for
// the service's life. Created once at start-up, never replaced.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "async/async_mutex.hpp"
#include "async/cancellation_token.hpp"
#include "async/completion_signal.hpp"
#include "store/connection.hpp"
#include "store/status_marks.hpp"
#include "util/time.hpp"
#include "util/json.hpp"

namespace tarv {

class DeliveryWriter;
class GitHubApi;
class Store;

struct ServiceState {
  // The configuration as loaded at start, numbers normalised, with `port`
  // replaced by the port the listener bound. Read only.
  Json config;
  std::shared_ptr<GitHubApi> github;
  // Raised once, by the service's shutdown; observed by the HTTP server, body
  // collection and the background loops.
  CancellationToken shutdown;
  std::shared_ptr<Store> store;
  // Finished once the service's start has opened the store (or failed to):
  // requests other than /health wait for it. Empty where the store was open
  // from the start.
  std::optional<CompletionReceiver> store_open;
  // Every "now" of the service, the store's included, so that tests can move
  // time instead of waiting for it.
  Clock clock = now_ms;
  // Stores webhook deliveries, many to a commit.
  std::shared_ptr<DeliveryWriter> deliveries;
  // One lock per repository name, so that two catch-ups of one repository
  // never overlap.
  std::mutex catch_up_locks_mutex;
  std::map<std::string, std::shared_ptr<AsyncMutex>> catch_up_locks;
  // Status comment writes: per installation, the time until which GitHub's
  // retry-after asked to wait. Service thread only.
  std::map<std::string, std::int64_t> status_writes_held_until;
  // The status step's share of an Events pass. Past it the step leaves the
  // other marks to the next passes: a store with every key marked (each store
  // upgraded to the marks) settles over many passes while new webhooks still
  // become jobs within one period of the loop.
  std::chrono::milliseconds status_share{250};
  // The last mark the status step looked at when its share ran out, so that
  // the next pass goes on after it. Service thread only.
  std::optional<StatusMark> status_marks_after;
};

}  // namespace tarv
