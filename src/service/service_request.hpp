// The service's one request handler: the route table, bearer tokens, body
// collection under the size limit, body parsing, the health answer, the
// status document and the JSON answers, errors included.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "service/http_server.hpp"
#include "util/json.hpp"

namespace tarv {

struct ServiceState;
class CancellationToken;
class Store;

// The largest request body any route accepts, in bytes.
inline constexpr std::size_t kWebhookBodyLimit = 2'097'152;

// Routes one request; never fails.
boost::asio::awaitable<HttpResponse> handle_service_request(std::shared_ptr<ServiceState> state,
                                                            const HttpRequestHead& head,
                                                            HttpBodyReader& body);

// The body's bytes, or "Request too large" / "Service is shutting down".
boost::asio::awaitable<std::string> read_request_body(HttpBodyReader& body,
                                                      const CancellationToken& shutdown);

// Exactly one JSON value, integral floats made integers. A syntax error names
// its line and column, never the body's bytes.
Json parse_request_body(std::string_view bytes);

// The value as compact JSON with content-type and cache-control; a status
// outside 100..999 becomes 400.
HttpResponse json_response(unsigned status, const Json& value);

// The answer to a failure: "Request failed: {}" on standard error, then
// {"error": text} with 413, 503, GitHub's status or 400.
HttpResponse error_response(const std::exception_ptr& error);

// The first worker record whose token digest matches the presented token,
// found through its own row.
std::optional<Json> find_worker_by_token(Store& store, std::string_view token);

// Copies without the members a status document must not show.
std::vector<Json> strip_worker_tokens(std::vector<Json> workers);
std::vector<Json> strip_job_payloads(std::vector<Json> jobs);

}  // namespace tarv
