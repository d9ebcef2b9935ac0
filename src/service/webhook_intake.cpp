#include "service/webhook_intake.hpp"

#include "service/records.hpp"
#include "service/service_request.hpp"
#include "service/service_state.hpp"
#include "service/webhook_event.hpp"
#include "store/event_queue.hpp"
#include "store/store.hpp"
#include "util/repo_path.hpp"

namespace tarv {

namespace {

std::optional<std::string> webhook_secret(const Json& config) {
  const Json* app = json_find(config, "app");
  const Json* secret = app ? json_find(*app, "webhookSecret") : nullptr;
  if (secret == nullptr || !secret->is_string()) return std::nullopt;
  return secret->get<std::string>();
}

std::pair<unsigned, Json> accepted(bool value) { return {202, Json{{"accepted", value}}}; }

}  // namespace

boost::asio::awaitable<std::pair<unsigned, Json>> accept_webhook(
    std::shared_ptr<ServiceState> state, const HttpRequestHead& head, HttpBodyReader& body) {
  std::string bytes = co_await read_request_body(body, state->shutdown);
  // The signature comes before any look at the body or the other headers.
  if (!verify_webhook_signature(bytes, head.text_header("x-hub-signature-256"),
                                webhook_secret(state->config))) {
    co_return std::pair<unsigned, Json>{401, Json{{"error", "Invalid webhook signature"}}};
  }
  auto delivery = head.text_header("x-github-delivery");
  if (!is_valid_delivery_id(delivery)) {
    co_return std::pair<unsigned, Json>{400, Json{{"error", "Missing delivery ID"}}};
  }
  Json payload = parse_request_body(bytes);
  bytes = std::string();  // the payload lives only as long as the request needs it
  Json event = normalize_webhook_event(webhook_event_name(head).value_or(""), payload);
  if (const Json* repo = json_find(event, "repo"); repo != nullptr && repo->is_string()) {
    std::string key = parse_repo_full_name(repo->get_ref<const std::string&>());
    // A refused delivery leaves no receipt: it is accepted if it comes again
    // once the repository is enrolled.
    if (event_not_accepted(get_record(*state->store, kReposKind, key), payload)) {
      co_return accepted(false);
    }
  }
  co_return accepted(locked_record_delivery(*state, *delivery, event));
}

bool locked_record_delivery(ServiceState& state, std::string_view delivery_id, const Json& event) {
  return state.store->with_lock(
      [&](Connection& connection) { return record_delivery(connection, delivery_id, event); });
}

}  // namespace tarv
