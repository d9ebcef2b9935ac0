// An update's drain belongs to the update that set it. update-drain.json names
// that update (pid and start time), the kind of drain and, for a worker, the
// drained runtime; it is written before the drain is asked for and removed
// once the drain is off again. A drain whose update is gone (killed, crashed)
// is so found and cleared by the next update, start or run.
#pragma once

#include <filesystem>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "util/json.hpp"
#include "worker/drain_ownership.hpp"

namespace tarv {

// This process owns the drain it is about to ask for: the service's drain
// switch, or the drain of the worker runtime given.
void record_update_drain(const std::filesystem::path& home, const std::optional<DrainOwner>& worker_runtime);

// The drain recorded is off again. Best effort: a record left behind only
// makes a later command clear a drain that is already off.
void forget_update_drain(const std::filesystem::path& home);

// When update-drain.json names an update that no longer runs, clears its
// drain, removes the file and says so on standard error, once. With
// `runtime_starting` the caller is a `tarv run` that holds the runtime lock
// and has not opened the store yet: a service drain is deleted in the store,
// and a worker's drain has ended with the runtime that had it.
boost::asio::awaitable<void> clear_orphaned_update_drain(std::filesystem::path home, Json config,
                                                         bool runtime_starting);

}  // namespace tarv
