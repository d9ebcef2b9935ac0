// Redelivery of failed webhook deliveries: the pieces that the operation
// (GitHubClient::redeliver_failed_deliveries) is made of.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "http/http_client.hpp"
#include "util/json.hpp"

namespace tarv {

inline constexpr std::int64_t kRedeliveryMaxAgeMs = 259'200'000;  // 72 hours
inline constexpr int kDeliveryMaxPages = 1000;

// One entry of the App's delivery log reduced to {id, guid, status_code,
// redelivery, delivered_at}; every member must be present.
Json parse_hook_delivery(const Json& item);

// The path (and query) of the next page named by the Link header, none when
// there is no next page. The address must be on `api_origin`, under its path
// prefix when it has one, with the path "/app/hook/deliveries" after it and no
// user information; what is given is the part after the prefix.
std::optional<std::string> next_delivery_page(const http::Headers& headers, const http::Url& api_origin);

// Whether a listed delivery is sent again: failed (status 0 or 400 and above),
// not itself a redelivery, its guid never answered in the 200s, and delivered
// less than 72 hours before `now_ms` (a time in the future counts as recent).
bool should_redeliver(const Json& delivery, bool guid_received, std::int64_t now_ms);

}  // namespace tarv
