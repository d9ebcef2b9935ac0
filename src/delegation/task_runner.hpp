// Runs delegated tasks: the launch under the concurrency limit, the run in
// the background with its outcome and failure bookkeeping, the operator gate
// before a resume or restart, and the session and progress callbacks.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "delegation/delegation_state.hpp"

namespace tarv {

// Marks the task running (and the replaced one superseded), starts its run
// as an independent task and returns its status. Refused beyond the limit,
// while stopping, or while the task is active.
boost::asio::awaitable<Json> launch_delegated_task(DelegationStatePtr state, std::string id,
                                                   std::optional<std::string> replaced);

// Refuses (and records requiresOperator) when the task's attempts are spent,
// or while its next attempt is not yet due.
boost::asio::awaitable<void> check_delegated_retry_allowed(DelegationStatePtr state, std::string id);

// The child job of a task: the review's job with the task's identity,
// session and settings, marked delegated.
Json delegated_child_job(const Json& context, const std::string& id, const Json& record);

DelegatedRecordSink record_delegated_session(DelegationStatePtr state, std::string id);
DelegatedRecordSink record_delegated_progress(DelegationStatePtr state, std::string id);

}  // namespace tarv
