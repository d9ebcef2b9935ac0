// One turn of the Codex agent for one job: the subscription and model
// checks, the run directory, the check of Codex's effective configuration,
// `codex exec` (new or resumed), and the validated report on disk.
#pragma once

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "async/cancellation_token.hpp"
#include "provider/exec_events.hpp"
#include "provider/review_workspace.hpp"
#include "util/json.hpp"

namespace tarv {

// Returns the validated report, also written to report.json. Dropping the
// turn kills a running Codex child with its group.
boost::asio::awaitable<Json> run_review_turn(const Json& job, const Json& comparison, const Json& guidance,
                                             const std::filesystem::path& home, CancellationToken cancel,
                                             SessionSink session_sink, ProgressSink progress_sink);

// The same turn with every failure a ProviderError: "Interrupted" (interrupted)
// once `cancel` is cancelled, any other failure classified.
boost::asio::awaitable<Json> run_classified_review_turn(Json job, Json comparison, Json guidance,
                                                        std::filesystem::path home, CancellationToken cancel,
                                                        SessionSink session_sink, ProgressSink progress_sink);

// Asks Codex, with the review's overrides, for the configuration it will
// really apply and refuses anything a review does not allow.
boost::asio::awaitable<void> check_effective_configuration(const ReviewWorkspace& workspace,
                                                           const std::filesystem::path& home,
                                                           CancellationToken cancel);

}  // namespace tarv
