// What a webhook delivery is before anything is stored: its signature, its
// delivery id, the event reduced to the few members later work needs, and
// whether the repository may send it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace tarv {

struct HttpRequestHead;

// The longest accepted delivery id, in bytes.
inline constexpr std::size_t kDeliveryIdMaxLen = 200;

// "sha256=" and the lowercase hex HMAC-SHA256 of the raw body under the
// secret, compared in constant time. False without a header or a secret.
bool verify_webhook_signature(std::string_view body, const std::optional<std::string>& signature,
                              const std::optional<std::string>& secret);

// Present, 1 to 200 bytes, only tabs and 0x20..0x7E.
bool is_valid_delivery_id(const std::optional<std::string>& id);

// "x-github-event" as text, or none.
std::optional<std::string> webhook_event_name(const HttpRequestHead& head);

// "pause", "review", "resume" or "restart" exactly, else none.
std::optional<std::string> parse_comment_command(std::string_view text);

// The command of a comment body: trimmed of White_Space, then "/tarv " or
// "@tarv " followed by exactly one command word.
std::optional<std::string> comment_command(std::string_view body);

// The members of a payload that normalize_webhook_event and the gate read, in
// the form parse_large_json takes: a payload read with only these members
// gives the same event and the same gate answer as the whole payload.
const Json& webhook_payload_members();

// The stored event of a delivery. Fails with "Expected an object",
// "Invalid number" or "Invalid {}" (ref, action).
Json normalize_webhook_event(std::string_view event_name, const Json& payload);

// True when the event must be refused: no enrolled record, or the payload
// names an installation other than the record's.
bool event_not_accepted(const std::optional<Json>& repo, const Json& payload);

}  // namespace tarv
