// The worker's side of the worker API: the call, the strict check of every
// answer, and the two wrappers every worker task sends through.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "async/cancellation_token.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "worker/worker_context.hpp"

namespace tarv {

namespace http {
class Client;
}

// "Tarv service returned an invalid worker response".
Error invalid_worker_response_error();

// The three value checks of job records; each throws the invalid-response
// error.
void check_job_state(const Json& value);
void check_finite_number(const Json& value);
void check_session_value(const Json& value);  // null, or a lower-case session id

// The answer of a successful call, checked for the action and with numbers
// normalised (a job's report also normalised); throws the invalid-response
// error, a settings or report validation error, or "Unknown worker action: {}".
Json check_worker_response(const Json& config, std::string_view action, Json answer);

// POST {serviceUrl}/worker/{action} with the worker's token, 35 s for the
// whole request, no redirects followed (the token goes to serviceUrl only).
// A cancelled token ends it with "Worker request cancelled".
boost::asio::awaitable<Json> call_worker_api(const http::Client& client, Json config, std::string action, Json body,
                                             CancellationToken cancel);

// Calls the context's runtime and records the connection state (rewriting
// the status file when it changed); the call's own result or error.
boost::asio::awaitable<Json> send_worker_action(std::shared_ptr<WorkerContext> context, std::string action, Json body,
                                                CancellationToken cancel);

// A job-scoped action: {id, lease} of the job, then the body's entries; runs
// under a token nothing cancels, so shutdown does not cut it.
boost::asio::awaitable<Json> send_job_action(std::shared_ptr<WorkerContext> context, Json job,
                                             std::string action, Json body);

}  // namespace tarv
