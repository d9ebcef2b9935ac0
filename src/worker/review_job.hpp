// One leased job on the worker: its working copy, heartbeats, the review
// itself, the provider's callbacks and the report of a failure.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "async/async_mutex.hpp"
#include "async/cancellation_token.hpp"
#include "provider/exec_events.hpp"
#include "util/json.hpp"
#include "worker/worker_context.hpp"

namespace tarv {

// The latest Codex session id known for a job, shared with its callback.
struct SessionCell {
  AsyncMutex mutex;
  Json value;
};

// The answer's job with its effective `settings` (the worker's own without
// id and token, the job's laid over them) and `prContext` (the pull
// request's title and body cut to 1000 and 16000 characters).
Json working_job(const Json& config, const Json& answer);

// The kind and delay sent with `failed`.
struct FailureReport {
  std::string kind;
  std::uint64_t retry_after = 0;
};
FailureReport failure_report(const std::exception_ptr& failure, bool job_cancelled);

// Runs the review of one `next` answer and reports its failure with
// `failed`; never throws for a failed review.
boost::asio::awaitable<void> run_review_job(std::shared_ptr<WorkerContext> context, Json answer,
                                            CancellationToken job_token);

// Sends `heartbeat` every heartbeat interval until review_stop is cancelled;
// a failed heartbeat or a `cancel` answer cancels the job.
boost::asio::awaitable<void> watch_review_heartbeat(Json job, CancellationToken review_stop,
                                                    std::shared_ptr<WorkerContext> context,
                                                    CancellationToken job_token);

SessionSink make_session_reporter(Json job, std::shared_ptr<WorkerContext> context, CancellationToken job_token,
                                  std::shared_ptr<SessionCell> cell);
ProgressSink make_progress_reporter(std::string installation_token, Json job, std::shared_ptr<WorkerContext> context,
                                    CancellationToken job_token);

// Fetch, guidance, comparison, report (saved, carried by the job, or from
// the provider), findings check and `report`.
boost::asio::awaitable<void> run_review(CancellationToken job_token, std::shared_ptr<WorkerContext> context,
                                        Json& job, const Json& answer, std::shared_ptr<SessionCell> cell);

}  // namespace tarv
