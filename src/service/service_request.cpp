/*
 * Turns one HTTP request into one JSON answer. The request goes through the route table to the
 * webhook intake, the admin actions or the worker actions, and the last two check a bearer token
 * before they read the body. Failures travel as exceptions up to the entry point, which converts
 * them to a status and an error object, so the routes build only their own refusals. The health
 * route is matched first because the others need the store, which may still be opening. The
 * remaining functions look up a worker by its token and remove members from record lists.
 */
#include "service/service_request.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "async/cancellation_token.hpp"
#include "github/github_error.hpp"
#include "service/admin_api.hpp"
#include "service/records.hpp"
#include "service/service_notices.hpp"
#include "service/service_state.hpp"
#include "service/status_document.hpp"
#include "service/webhook_intake.hpp"
#include "service/worker_api.hpp"
#include "store/store.hpp"
#include "util/error.hpp"
#include "util/secret.hpp"

namespace tarv {

namespace {

// error_response picks 413 or 503 by comparing the failure's text with these two constants, so
// whatever throws them must use exactly this wording.
constexpr std::string_view kTooLarge = "Request too large";
constexpr std::string_view kShuttingDown = "Service is shutting down";

HttpResponse error_object(unsigned status, std::string_view text) {
  return json_response(status, Json{{"error", text}});
}

// "Bearer " and the token, or the whole header as the token; empty without a
// usable header.
std::string bearer_token(const HttpRequestHead& head) {
  std::string value = head.text_header("authorization").value_or("");
  if (value.starts_with("Bearer ")) return value.substr(7);
  return value;
}

Json health_answer(const ServiceState& state) {
  // A missing or null "app" gives false, while an empty object gives true. Only the configuration
  // is read, so this works before the store is open.
  const Json* app = json_find(state.config, "app");
  return Json{{"ok", true}, {"service", "tarv"}, {"configured", app != nullptr && !app->is_null()}};
}

boost::asio::awaitable<Json> read_json_body(ServiceState& state, HttpBodyReader& body) {
  std::string bytes = co_await read_request_body(body, state.shutdown);
  co_return parse_request_body(bytes);
}

boost::asio::awaitable<HttpResponse> route_admin(std::shared_ptr<ServiceState> state,
                                                 const HttpRequestHead& head,
                                                 HttpBodyReader& body) {
  // The token first: a caller without it learns nothing of methods or actions.
  const std::string configured = json_str_field(state->config, "adminToken");
  // An unset adminToken refuses every admin request; without the empty check, a request with no
  // header would match it, empty against empty.
  if (configured.empty() || !constant_time_equal(bearer_token(head), configured)) {
    co_return error_object(401, "Unauthorized");
  }
  // "/admin/status" leaves "status".
  std::string action = head.path.substr(std::string_view("/admin/").size());
  if (action == "status" && head.method == "GET") {
    Json status = co_await status_document(state);
    co_return json_response(200, status);
  }
  if (head.method != "POST") co_return error_object(405, "POST required");
  Json request = co_await read_json_body(*state, body);
  Json answer = co_await handle_admin_action(state, std::move(action), std::move(request));
  co_return json_response(200, answer);
}

boost::asio::awaitable<HttpResponse> route_worker(std::shared_ptr<ServiceState> state,
                                                  const HttpRequestHead& head,
                                                  HttpBodyReader& body) {
  // The lookup comes before the body is read, so an unknown token is answered 401 without
  // collecting up to 2 MiB.
  auto worker = find_worker_by_token(*state->store, bearer_token(head));
  if (!worker) co_return error_object(401, "Unauthorized worker");
  std::string action = head.path.substr(std::string_view("/worker/").size());
  Json request = co_await read_json_body(*state, body);
  Json answer =
      co_await handle_worker_action(state, std::move(*worker), std::move(action), std::move(request));
  co_return json_response(200, answer);
}

boost::asio::awaitable<HttpResponse> route(std::shared_ptr<ServiceState> state,
                                           const HttpRequestHead& head, HttpBodyReader& body) {
  if (head.method == "GET" && head.path == "/health") {
    co_return json_response(200, health_answer(*state));
  }
  // The start-up code sets the store before it finishes this signal, and finishes it on failure
  // too, so a waiter wakes either to a usable store or to the null tested next.
  if (state->store_open && !state->store_open->finished()) co_await state->store_open->wait();
  if (!state->store) co_return error_object(503, "Tarv service is not running");
  if (head.method == "POST" && head.path == "/webhooks/github") {
    auto [status, answer] = co_await accept_webhook(state, head, body);
    co_return json_response(status, answer);
  }
  if (head.path.starts_with("/admin/")) co_return co_await route_admin(state, head, body);
  // Another method on a worker path falls through to 404, unlike the admin routes, which answer
  // 405 once the token is accepted.
  if (head.path.starts_with("/worker/") && head.method == "POST") {
    co_return co_await route_worker(state, head, body);
  }
  co_return error_object(404, "Not found");
}

}  // namespace

// head and body are references used across suspensions, so the caller must keep both alive until
// the awaitable completes; the state is kept alive by its shared pointer.
boost::asio::awaitable<HttpResponse> handle_service_request(std::shared_ptr<ServiceState> state,
                                                            const HttpRequestHead& head,
                                                            HttpBodyReader& body) {
  std::exception_ptr failure;
  try {
    co_return co_await route(std::move(state), head, body);
  } catch (...) {
    failure = std::current_exception();
  }
  co_return error_response(failure);
}

boost::asio::awaitable<std::string> read_request_body(HttpBodyReader& body,
                                                      const CancellationToken& shutdown) {
  if (shutdown.is_cancelled()) throw Error(std::string(kShuttingDown));
  HttpBody read = co_await body.read_body(kWebhookBodyLimit);
  // Shutdown may be raised while the read is suspended, hence the second check. It precedes the
  // size check, so an oversized body during shutdown gives 503, not 413.
  if (shutdown.is_cancelled() || read.status == HttpBodyStatus::shutting_down) {
    throw Error(std::string(kShuttingDown));
  }
  if (read.status == HttpBodyStatus::too_large) throw Error(std::string(kTooLarge));
  co_return std::move(read.bytes);
}

Json parse_request_body(std::string_view bytes) {
  Json value = parse_json(bytes);
  normalize_json_numbers(value);
  return value;
}

HttpResponse json_response(unsigned status, const Json& value) {
  if (status < 100 || status > 999) status = 400;
  return HttpResponse{status,
                      {{"content-type", "application/json"}, {"cache-control", "no-store"}},
                      compact_json(value)};
}

HttpResponse error_response(const std::exception_ptr& error) {
  const std::string text = failure_message(error);
  print_service_notice("Request failed: ", error);
  unsigned status = 400;
  // The fixed texts are tested before the cause chain, and a failure that matches nothing, such as
  // a JSON syntax error, keeps 400.
  if (text == kTooLarge) {
    status = 413;
  } else if (text == kShuttingDown) {
    status = 503;
  } else if (const auto* github = find_cause<GitHubError>(error)) {
    // json_response turns a status outside 100..999 into 400.
    status = github->status();
  }
  return error_object(status, text);
}

std::optional<Json> find_worker_by_token(Store& store, std::string_view token) {
  // An empty token, which is what a request without the header yields, matches no worker and never
  // reaches the store.
  if (token.empty()) return std::nullopt;
  const std::string digest = worker_token_digest(token);
  return store.with_lock([&](Connection& c) { return select_worker_by_token_digest(c, digest); });
}

std::vector<Json> strip_worker_tokens(std::vector<Json> workers) {
  for (auto& worker : workers) {
    // Entries that are not objects have no members to erase and stay in place, so the list keeps
    // its length and order.
    if (!worker.is_object()) continue;
    worker.erase("token");
    worker.erase(std::string(kWorkerTokenDigestMember));
  }
  return workers;
}

std::vector<Json> strip_job_payloads(std::vector<Json> jobs) {
  for (auto& job : jobs) {
    if (!job.is_object()) continue;
    // Erasing an absent member does nothing, so jobs lacking some of these pass through unchanged.
    for (const char* member : {"report", "lease", "patch"}) job.erase(member);
  }
  return jobs;
}

}  // namespace tarv
