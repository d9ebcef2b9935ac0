// The worker API behind POST /worker/{action}: what every action shares, and
// `next`, which leases a due job to the caller and hands it out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/json.hpp"

namespace tarv {

class Store;
struct ServiceState;

// A job that GitHub could not be asked about waits this long before it is
// leased again.
inline constexpr std::int64_t kDispatchRetryDelayMs = 30000;

// The maintenance answer reads at most this many of the worker's finished
// jobs for the newest, and as many for those created before the retention
// cut-off: the answer stays far below what a worker accepts.
inline constexpr std::size_t kMaintenanceFinishedJobLimit = 10000;

// The action's answer (sent with status 200), or a failure. `worker` is the
// caller's own copy of the record its token matched.
boost::asio::awaitable<Json> handle_worker_action(std::shared_ptr<ServiceState> state, Json worker,
                                                  std::string action, Json body);

// Every member of `fields` set on `target` (in place when present, else
// appended) when both are objects; `target` unchanged otherwise.
Json merge_object_fields(Json target, const Json& fields);

// The worker's best due job, leased to it, unless the drain switch, the
// cooldown or the worker's concurrency forbid it. One hold of the store lock.
std::optional<Json> lease_next_job(Store& store, const Json& worker, const Json& config,
                                   const std::vector<std::string>& active);

}  // namespace tarv
