/*
 * Reduces a GitHub delivery to a small event without touching the store. The signature and
 * delivery id checks work on the raw body and header text; normalize_webhook_event then takes the
 * parsed payload and builds an event, answers the type "ignored", or throws on a malformed member.
 * event_not_accepted compares the payload's installation with the repository's record. No function
 * here keeps mutable state, so prepare_delivery can call in from the blocking pool.
 */
#include "service/webhook_event.hpp"

#include <array>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "service/http_server.hpp"
#include "util/error.hpp"
#include "util/secret.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"

namespace tarv {

namespace {

constexpr std::string_view kSignaturePrefix = "sha256=";

// An integer from 1 to 2^63 - 1; anything else, null included, is refused.
Json pr_number(const Json& value) {
  auto number = json_uint_in_range(value, 1, std::numeric_limits<std::int64_t>::max());
  if (!number) throw Error("Invalid number");
  return *number;
}

// An absent member is left out of the event, but one that is present and not a string, null
// included, fails the delivery.
void copy_text_member(Json& event, const Json& payload, std::string_view key) {
  const Json* value = json_find(payload, key);
  if (value == nullptr) return;
  if (!value->is_string()) throw Error(fmt::format("Invalid {}", key));
  event[std::string(key)] = *value;
}

// A time that is empty or does not parse only leaves `occurredAt` out; it does not fail the event.
void set_occurred_at(Json& event, const Json& object, std::string_view key) {
  auto text = json_str_field(object, key);
  if (text.empty()) return;
  if (auto ms = parse_rfc3339_ms(text)) event["occurredAt"] = *ms;
}

// Carries no `repo`, so prepare_delivery sets no repository key for it.
Json ignored_event() { return Json{{"type", "ignored"}}; }

}  // namespace

bool verify_webhook_signature(std::string_view body, const std::optional<std::string>& signature,
                              const std::optional<std::string>& secret) {
  // An empty secret counts as none, since anyone can compute an HMAC under an empty key.
  if (!signature || !secret || secret->empty()) return false;
  std::string expected = std::string(kSignaturePrefix) + hmac_sha256_hex(*secret, body);
  return constant_time_equal(expected, *signature);
}

bool is_valid_delivery_id(const std::optional<std::string>& id) {
  if (!id || id->empty() || id->size() > kDeliveryIdMaxLen) return false;
  for (char c : *id) {
    // As unsigned, bytes from 0x80 up exceed 0x7e whether or not plain char is signed.
    auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7e)) return false;
  }
  return true;
}

std::optional<std::string> webhook_event_name(const HttpRequestHead& head) {
  return head.text_header("x-github-event");
}

std::optional<std::string> parse_comment_command(std::string_view text) {
  static constexpr std::array<std::string_view, 4> kCommands = {"pause", "review", "resume",
                                                                "restart"};
  for (auto command : kCommands) {
    if (text == command) return std::string(command);
  }
  return std::nullopt;
}

std::optional<std::string> comment_command(std::string_view body) {
  std::string_view trimmed = trim_white_space(body);
  if (!trimmed.starts_with("/tarv ") && !trimmed.starts_with("@tarv ")) return std::nullopt;
  // Both prefixes are 6 bytes long, so one offset serves both. " /tarv review" gives "review",
  // while two spaces after "/tarv" leave " review", which matches no command.
  return parse_comment_command(trimmed.substr(6));
}

const Json& webhook_payload_members() {
  // A member that the functions below start to read must be added here too, or it would seem
  // absent from payloads parsed by prepare_delivery.
  static const Json members = Json::parse(R"({
    "repository": {"full_name": null},
    "ref": null, "number": null, "action": null,
    "pull_request": {"updated_at": null},
    "issue": {"pull_request": null, "number": null},
    "comment": {"body": null, "user": {"login": null}, "created_at": null},
    "installation": null
  })");
  return members;
}

Json normalize_webhook_event(std::string_view event_name, const Json& payload) {
  // Answered before the object check, so a ping passes whatever its payload holds.
  if (event_name == "ping") return Json{{"type", "ping"}};
  if (!payload.is_object()) throw Error("Expected an object");
  const Json* repository = json_find(payload, "repository");
  const Json* full_name = repository ? json_find(*repository, "full_name") : nullptr;
  if (full_name == nullptr || !full_name->is_string()) return ignored_event();

  Json event = Json::object();
  event["type"] = std::string(event_name);
  event["repo"] = *full_name;
  if (event_name == "push") {
    copy_text_member(event, payload, "ref");
    return event;
  }
  if (event_name == "pull_request") {
    if (const Json* number = json_find(payload, "number")) event["number"] = pr_number(*number);
    copy_text_member(event, payload, "action");
    if (const Json* pr = json_find(payload, "pull_request")) set_occurred_at(event, *pr, "updated_at");
    return event;
  }
  if (event_name == "issue_comment") {
    const Json* issue = json_find(payload, "issue");
    const Json* pull_request = issue ? json_find(*issue, "pull_request") : nullptr;
    // GitHub sends issue_comment for plain issues as well; only those of pull requests carry
    // `issue.pull_request`. Edited and deleted comments are ignored too.
    if (pull_request == nullptr || pull_request->is_null() ||
        json_str_field(payload, "action") != "created") {
      return ignored_event();
    }
    if (const Json* number = json_find(*issue, "number")) event["number"] = pr_number(*number);
    const Json* comment = json_find(payload, "comment");
    // Named so that the reference below has an object to bind to when the payload has no comment.
    const Json empty = Json::object();
    const Json& comment_object = comment ? *comment : empty;
    auto command = comment_command(json_str_field(comment_object, "body"));
    // An ordinary comment still makes an event, with `request` false and no `command`.
    event["request"] = command.has_value();
    if (command) event["command"] = *command;
    if (const Json* user = json_find(comment_object, "user")) {
      const Json* login = json_find(*user, "login");
      if (login != nullptr && login->is_string()) event["actor"] = *login;
    }
    set_occurred_at(event, comment_object, "created_at");
    return event;
  }
  return ignored_event();
}

bool event_not_accepted(const std::optional<Json>& repo, const Json& payload) {
  if (!repo) return true;
  const Json* installation = json_find(payload, "installation");
  const Json* id = installation ? json_find(*installation, "id") : nullptr;
  // A payload that names no installation id passes once the repository has a record.
  if (id == nullptr) return false;
  const Json* enrolled = json_find(*repo, "installation");
  // A record without an installation compares as null, so a payload with id 7 is then refused.
  return !json_equal(*id, enrolled ? *enrolled : Json(nullptr));
}

}  // namespace tarv
