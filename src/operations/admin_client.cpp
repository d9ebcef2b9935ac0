/*
 * Sends one administrative request to the service and sorts the outcome into a JSON answer or an
 * error. Refusals over the role, the action word and the token come before anything is sent. After
 * that a transport failure becomes ServiceUnreachableError, while a reply that cannot be read or
 * parsed becomes "Invalid Tarv response". with_foreground_hint is a separate step for a caller
 * that holds the failure, and it relies on that error type to recognise an unreachable service.
 */
#include "operations/admin_client.hpp"

#include <chrono>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "http/http_client.hpp"
#include "http/status_text.hpp"
#include "http/url.hpp"
#include "operations/tool_command.hpp"
#include "util/error.hpp"

namespace tarv {

namespace {

constexpr std::chrono::seconds kAdminRequestTimeout{30};
constexpr std::int64_t kDefaultPort = 8787;

// The word becomes part of the request path, so "a/b", "a?b" and "A" are refused along with the
// empty word.
bool is_action_word(std::string_view action) {
  if (action.empty()) return false;
  for (char c : action) {
    if (!((c >= 'a' && c <= 'z') || c == '-')) return false;
  }
  return true;
}

std::string admin_base_url(const Json& config) {
  const Json* service_url = json_find(config, "serviceUrl");
  if (service_url != nullptr && service_url->is_string() && !service_url->get<std::string>().empty()) {
    return service_url->get<std::string>();
  }
  // A port that is absent, negative or not an integer falls back to the default instead of
  // failing.
  std::int64_t port = kDefaultPort;
  const Json* configured = json_find(config, "port");
  if (configured != nullptr && json_is_non_negative_integer(*configured)) port = configured->get<std::int64_t>();
  return fmt::format("http://127.0.0.1:{}", port);
}

std::string unreachable_message(const std::string& base) {
  return fmt::format("Could not reach Tarv at {}. Run tarv start on the service machine, then tarv doctor.", base);
}

// An empty array passes, since no element breaks the rule; one element without a string under the
// key fails the whole list.
bool is_array_of_objects_with_string(const Json* value, const char* key) {
  if (value == nullptr || !value->is_array()) return false;
  for (const Json& element : *value) {
    const Json* member = json_find(element, key);
    if (!element.is_object() || member == nullptr || !member->is_string()) return false;
  }
  return true;
}

}  // namespace

boost::asio::awaitable<Json> call_admin_api(const Json& config, std::string_view action, Json body) {
  const Json* role = json_find(config, "role");
  if (role != nullptr && role->is_string() && role->get<std::string>() == "worker") {
    throw Error("Run this command on the connection-service host.");
  }
  if (!is_action_word(action)) throw Error("Invalid administration action");

  const std::string base = admin_base_url(config);
  const http::Url url = http::resolve_url(http::parse_url(base), fmt::format("/admin/{}", action));
  http::ClientOptions options;
  options.timeout = kAdminRequestTimeout;  // no redirect policy: a redirect is handed back
  http::Client client(std::move(options));

  http::Request request;
  request.url = url.text;
  if (!body.is_null()) {
    request.method = "POST";
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = compact_json(body);
  }
  const Json* token = json_find(config, "adminToken");
  if (token == nullptr || !token->is_string()) throw Error("Missing administration token");
  request.headers.emplace_back("Authorization", "Bearer " + token->get<std::string>());

  http::Response response;
  // The order of the handlers matters: a reply that broke off must be caught before the general
  // cases, which would report a service that did answer as unreachable.
  try {
    response = co_await client.send(std::move(request));
  } catch (const http::AnswerReadError&) {
    rethrow_with_context("Invalid Tarv response");  // the service has answered
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;  // cancelled by the caller
    throw ServiceUnreachableError(unreachable_message(base), std::current_exception());
  } catch (...) {
    throw ServiceUnreachableError(unreachable_message(base), std::current_exception());
  }

  // The body is parsed before the status is looked at, because a refusal carries its reason in the
  // JSON. An error status with an HTML page therefore ends as "Invalid Tarv response", not as
  // "Tarv returned HTTP".
  Json answer = with_context("Invalid Tarv response", [&] { return parse_json(response.body); });
  if (response.status < 200 || response.status > 299) {
    const Json* error = json_find(answer, "error");
    if (error != nullptr && error->is_string()) throw Error(error->get<std::string>());
    throw Error(fmt::format("Tarv returned HTTP {}", http::status_text(response.status)));
  }
  // Only the status answer has its shape checked here; answers to other actions are returned as
  // parsed.
  if (action == "status" && !(is_array_of_objects_with_string(json_find(answer, "jobs"), "state") &&
                              is_array_of_objects_with_string(json_find(answer, "repos"), "name"))) {
    throw Error("Invalid Tarv status response");
  }
  co_return answer;
}

boost::asio::awaitable<std::exception_ptr> with_foreground_hint(std::exception_ptr failure,
                                                                std::filesystem::path home) {
  // The handler only notes which failure it saw, since co_await is not allowed inside a catch
  // block and the user manager has to be asked afterwards.
  const ServiceUnreachableError* unreachable = nullptr;
  try {
    std::rethrow_exception(failure);
  } catch (const ServiceUnreachableError& error) {
    unreachable = &error;  // the exception object lives on in `failure`
  } catch (...) {
  }
  if (unreachable == nullptr || !co_await user_manager_unreachable(home)) co_return failure;
  // The new error takes over the old one's cause instead of wrapping the old error, so the "Could
  // not reach" sentence does not appear twice in the chain.
  co_return std::make_exception_ptr(
      ServiceUnreachableError(unreachable->message() + "\n" + kForegroundRunHint, unreachable->cause()));
}

}  // namespace tarv
