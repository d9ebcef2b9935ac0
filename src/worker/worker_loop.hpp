// The lease loop: the one place the worker asks the service for work, and
// the supervisor of each review it starts.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "util/json.hpp"
#include "worker/worker_context.hpp"

namespace tarv {

// {model, effort, subagents, retry, timeoutMs, concurrency} of the worker's
// configuration, null where missing.
Json worker_defaults(const Json& config);

// The body of `next`: defaults, the active job ids and the saved sessions.
Json next_job_request(const Json& defaults, const WorkerState& state);

// Asks for a job whenever a slot is free and the worker is not draining;
// ends when the worker stops.
boost::asio::awaitable<void> run_worker_loop(std::shared_ptr<WorkerContext> context);

// Runs one review to its end, then frees its slot.
boost::asio::awaitable<void> supervise_review_task(std::shared_ptr<WorkerContext> context, Json answer,
                                                   std::string job_id, CancellationToken job_token);

// Writes the first status, then starts the lease loop, the maintenance task
// and the status refresh on the caller's executor.
boost::asio::awaitable<void> start_worker(std::shared_ptr<WorkerContext> context);

// Marks the worker stopping, cancels every review and the shutdown token,
// joins the review tasks (rethrowing an abnormal end), waits until idle and
// writes the last status.
boost::asio::awaitable<void> stop_worker(std::shared_ptr<WorkerContext> context);

}  // namespace tarv
