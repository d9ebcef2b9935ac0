#include "service/webhook_intake.hpp"

#include "async/blocking_pool.hpp"
#include "service/delivery_writer.hpp"
#include "service/service_request.hpp"
#include "service/service_state.hpp"
#include "service/webhook_event.hpp"
#include "util/large_json.hpp"
#include "util/repo_path.hpp"

namespace tarv {

namespace {

std::optional<std::string> webhook_secret(const Json& config) {
  const Json* app = json_find(config, "app");
  const Json* secret = app ? json_find(*app, "webhookSecret") : nullptr;
  if (secret == nullptr || !secret->is_string()) return std::nullopt;
  return secret->get<std::string>();
}

// The parsed, normalised delivery; the payload itself is dropped here.
WebhookDelivery prepare_delivery(std::string bytes, const std::string& event_name, const std::string& delivery_id) {
  Json payload = parse_large_json(bytes, webhook_payload_members());
  bytes = std::string();
  normalize_json_numbers(payload);
  Json event = normalize_webhook_event(event_name, payload);
  WebhookDelivery delivery{delivery_id, std::move(event), std::nullopt, Json::object()};
  if (const Json* repo = json_find(delivery.event, "repo"); repo != nullptr && repo->is_string()) {
    delivery.repo_key = parse_repo_full_name(repo->get_ref<const std::string&>());
    if (const Json* installation = json_find(payload, "installation")) {
      delivery.gate_payload["installation"] = *installation;
    }
  }
  return delivery;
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
  auto delivery_id = head.text_header("x-github-delivery");
  if (!is_valid_delivery_id(delivery_id)) {
    co_return std::pair<unsigned, Json>{400, Json{{"error", "Missing delivery ID"}}};
  }
  // Parsing a payload of up to 2 MiB is the costliest step of a delivery; it
  // runs on the blocking pool so that the service thread goes on serving.
  auto prepare = [bytes = std::move(bytes), name = webhook_event_name(head).value_or(""),
                  id = *delivery_id]() mutable { return prepare_delivery(std::move(bytes), name, id); };
  WebhookDelivery delivery = co_await run_blocking(std::move(prepare));
  // A refused delivery leaves no receipt: it is accepted if it comes again
  // once the repository is enrolled.
  auto outcome = co_await state->deliveries->record(std::move(delivery));
  co_return accepted(outcome == DeliveryOutcome::recorded);
}

}  // namespace tarv
