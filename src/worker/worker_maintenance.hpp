// The worker's hourly housekeeping: the service says which of this worker's
// jobs are final and how long their files stay; the worker forgets their
// saved sessions and prunes their local files, and those of jobs the service
// no longer lists (retention's unlisted_local_jobs) unless its answer was cut
// short.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "util/json.hpp"
#include "worker/worker_context.hpp"

namespace tarv {

// Removes the saved sessions of the final jobs in the service's list and
// returns the list for the sweep, with every job running here marked (or
// added) "reviewing". Called with the state's mutex held.
Json prune_final_sessions(WorkerState& state, const Json& jobs);

// One pass at once, then one every maintenance interval until the worker
// stops. Never fails: a failed pass prints one line and waits for the next.
boost::asio::awaitable<void> run_worker_maintenance(std::shared_ptr<WorkerContext> context);

}  // namespace tarv
