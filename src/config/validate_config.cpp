/*
 * Checks a whole configuration against an ordered list of rules and stops at the first one broken
 * by throwing its message. validate_config first proves that the nested blocks are objects, then
 * reads their members through small predicates and check helpers, some of which are public for use
 * elsewhere. Later rules lean on earlier ones, for example by taking a string reference without
 * testing the type again, so moving a rule can change both the message reported and the kind of
 * exception thrown. The address rules are left to check_service_url and parse_https_origin.
 */
#include "config/validate_config.hpp"

#include <cmath>
#include <initializer_list>

#include <fmt/format.h>

#include "config/url_origin.hpp"
#include "util/error.hpp"
#include "util/unicode.hpp"

namespace tarv {

namespace {

[[noreturn]] void fail(std::string message) { throw Error(std::move(message)); }

[[noreturn]] void fail_invalid(std::string_view label) { fail(fmt::format("Invalid {}", label)); }

bool has_key(const Json& object, std::string_view key) { return json_find(object, key) != nullptr; }

// Token lengths count UTF-16 code units.
bool is_long_token(const Json& value) {
  // A character outside the Basic Multilingual Plane counts as two units, so 16 such characters
  // already reach 32.
  return value.is_string() && utf16_length(utf8_lossy(value.get_ref<const std::string&>())) >= 32;
}

bool is_worker_id(const Json& value) {
  if (!value.is_string()) return false;
  const auto& id = value.get_ref<const std::string&>();
  // The size is in bytes, which equals the number of characters here because the loop admits ASCII
  // letters, digits, underscore and hyphen alone.
  if (id.empty() || id.size() > 100) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Null passes, but an empty string or one made up of white space does not.
bool is_null_or_non_blank(const Json& value) { return value.is_null() || is_non_blank_string(value); }

void check_optional_boolean(const Json& object, std::string_view key, std::string_view message) {
  const Json* value = json_find(object, key);
  if (value != nullptr && !value->is_boolean()) fail(std::string(message));
}

}  // namespace

bool is_one_of(const Json& value, std::initializer_list<std::string_view> words) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  for (auto word : words) {
    // The comparison is exact and case-sensitive: "Both" does not match "both".
    if (text == word) return true;
  }
  return false;
}

void check_optional_string(const Json& object, std::string_view key, std::string_view label) {
  const Json* value = json_find(object, key);
  // Absent and null differ here: a member that is present but null is not a string and so fails.
  if (value != nullptr && !is_non_empty_string(*value)) fail_invalid(label);
}

bool is_non_empty_string(const Json& value) {
  return value.is_string() && !value.get_ref<const std::string&>().empty();
}

bool is_non_blank_string(const Json& value) {
  if (!value.is_string()) return false;
  return !trim_white_space(utf8_lossy(value.get_ref<const std::string&>())).empty();
}

std::int64_t check_int_range(const Json& value, std::int64_t min, std::int64_t max,
                             std::string_view name) {
  if (value.is_number()) {
    // Reading the number as a double accepts whole values however they were written: 5 and 5.0
    // both return 5, while 5.5 fails the trunc test. The range is tested before the cast, so an
    // out-of-range double is not converted.
    double d = value.get<double>();
    if (std::isfinite(d) && d >= static_cast<double>(min) && d <= static_cast<double>(max) &&
        std::trunc(d) == d) {
      return static_cast<std::int64_t>(d);
    }
  }
  // Reached for non-numbers as well as for numbers that broke a condition. fail does not return,
  // so no value is needed after it.
  fail(fmt::format("{} must be an integer between {} and {}", name, min, max));
}

void validate_app_credentials(const Json& app) {
  if (app.is_null()) return;
  if (!app.is_object()) fail_invalid("GitHub App");
  const Json& id = json_member(app, "id");
  // The App ID may be a number or a string, whereas botId below must be a number when it is
  // neither absent nor null.
  if (!id.is_number() && !id.is_string()) fail("Invalid GitHub App ID");
  for (auto [key, label] : {std::pair{"pem", "app.pem"}, std::pair{"webhookSecret", "app.webhookSecret"},
                            std::pair{"slug", "app.slug"}}) {
    if (!is_non_empty_string(json_member(app, key))) fail_invalid(label);
  }
  const Json* bot_id = json_find(app, "botId");
  if (bot_id != nullptr && !bot_id->is_null() && !bot_id->is_number()) fail("Invalid GitHub bot ID");
}

void validate_config(const Json& config) {
  // 1-2: the shape every later rule reads.
  if (!config.is_object()) fail_invalid("configuration");
  // These references point into config and are reused by the rules further down, so the object
  // tests must stay ahead of them.
  const Json& worker = json_member(config, "worker");
  if (!worker.is_object()) fail("Invalid worker configuration");
  const Json& subagents = json_member(worker, "subagents");
  if (!subagents.is_object()) fail_invalid("subagent settings");
  const Json& retry = json_member(worker, "retry");
  if (!retry.is_object()) fail_invalid("retry settings");
  const Json& catch_up = json_member(config, "catchUp");
  if (!catch_up.is_object()) fail_invalid("catch-up settings");

  // 3-5: version, role, tokens, worker identifier.
  const Json& version = json_member(config, "version");
  // The type is tested before the value is read, since asking a non-number for a double would
  // throw the JSON library's own error instead of this message. The number 1 passes, the string
  // "1" does not.
  if (!version.is_number() || version.get<double>() != 1.0 ||
      !is_one_of(json_member(config, "role"), {"both", "service", "worker"})) {
    fail("Unsupported configuration version or role");
  }
  if (!is_long_token(json_member(config, "adminToken")) ||
      !is_long_token(json_member(worker, "token"))) {
    fail("Tarv administrative and pairing tokens need at least 32 characters");
  }
  if (!is_worker_id(json_member(worker, "id"))) fail("Invalid worker identifier");

  // 6: the address workers connect to.
  const Json& service_url = json_member(config, "serviceUrl");
  // Must come before check_service_url, because get_ref throws a library error when the value is
  // not a string.
  if (!is_non_empty_string(service_url)) fail_invalid("serviceUrl");
  check_service_url(service_url.get_ref<const std::string&>());

  // 7-8
  for (const char* key : {"model", "effort"}) {
    const Json* value = json_find(worker, key);
    // Both keys have to be present, though their value may be null; leaving one out is an error.
    if (value == nullptr || !is_null_or_non_blank(*value)) {
      fail("Model and reasoning selections must be nonempty strings");
    }
  }
  if (!json_member(catch_up, "enabled").is_boolean()) fail("catchUp.enabled must be a boolean");

  // 9-12: ranges and the subagent and retry modes.
  check_int_range(json_member(config, "port"), 1, 65535, "port");
  check_int_range(json_member(worker, "concurrency"), 1, 100, "worker.concurrency");
  check_int_range(json_member(subagents, "max"), 0, 100, "subagents.max");
  const Json& mode = json_member(subagents, "mode");
  if (!is_one_of(mode, {"inherit", "configured"})) fail("Subagent mode must be inherit or configured");
  // Configured mode needs both values with visible characters. In inherit mode they may be absent,
  // and the optional-member rules near the end check them if they are there.
  if (mode == "configured" && !(is_non_blank_string(json_member(subagents, "model")) &&
                                is_non_blank_string(json_member(subagents, "effort")))) {
    fail("Configured subagents need model and effort");
  }
  if (!is_one_of(json_member(retry, "mode"), {"fixed", "progressive"})) fail("Unknown retry mode");
  check_int_range(json_member(retry, "count"), 0, 100, "retry.count");
  // Limits in milliseconds: a retry delay is at most 24 hours, and the timeout below at most 7
  // days. The timeout may be 0, the delay may not.
  check_int_range(json_member(retry, "delayMs"), 1, 86400000, "retry.delayMs");
  check_int_range(json_member(worker, "timeoutMs"), 0, 604800000, "timeoutMs");
  check_int_range(json_member(catch_up, "threshold"), 1, 10000, "catchUp.threshold");
  check_int_range(json_member(config, "retentionDays"), 1, 36500, "retentionDays");
  check_int_range(json_member(config, "auditIntervalMs"), 60000, 604800000, "auditIntervalMs");

  // 13-15: strings and the public address.
  if (!is_non_empty_string(json_member(config, "bind"))) fail_invalid("bind");
  if (!is_non_empty_string(service_url)) fail_invalid("serviceUrl");
  if (!is_non_empty_string(json_member(worker, "codex"))) fail_invalid("worker.codex");
  if (!is_non_empty_string(json_member(worker, "codexHome"))) fail_invalid("worker.codexHome");
  for (const char* key : {"operator", "publicUrl"}) {
    const Json* value = json_find(config, key);
    // Both members must exist, and null is an accepted value. After this loop a publicUrl that is
    // not null is known to be a non-empty string, which the get_ref below depends on.
    if (value == nullptr || !(value->is_null() || is_non_empty_string(*value))) fail_invalid(key);
  }
  const Json& public_url = json_member(config, "publicUrl");
  // Called for its exceptions; the normalised origin it returns is dropped and the configuration
  // keeps its own spelling.
  if (!public_url.is_null()) parse_https_origin(public_url.get_ref<const std::string&>());

  // 16-18: ingress, the App and a pending App connection.
  const Json& ingress = json_member(config, "ingress");
  if (!ingress.is_object()) fail_invalid("ingress");
  if (!is_one_of(json_member(ingress, "type"), {"funnel", "cloudflare", "existing"})) {
    fail("Invalid ingress type");
  }
  // A separate presence test is needed because validate_app_credentials accepts null: an explicit
  // null app is valid, a missing one is not.
  if (!has_key(config, "app")) fail("Invalid GitHub App");
  validate_app_credentials(json_member(config, "app"));
  if (const Json* pending = json_find(config, "pendingApp")) {
    if (!pending->is_object()) fail_invalid("pending App connection");
    if (!json_member(config, "app").is_null()) fail("Cannot connect an App while another App is configured");
    const Json& pending_app = json_member(*pending, "app");
    // Null has to be refused here, since validate_app_credentials would let it pass.
    if (pending_app.is_null()) fail("Missing pending App credentials");
    validate_app_credentials(pending_app);
    const Json& webhook_url = json_member(*pending, "webhookUrl");
    if (!is_non_empty_string(webhook_url)) fail_invalid("pending App webhook URL");
    // publicUrl may still be null at this point, which is valid without a pending connection but
    // would make the get_ref below throw.
    if (!is_non_empty_string(public_url)) fail_invalid("publicUrl");
    if (webhook_url.get_ref<const std::string&>() !=
        public_url.get_ref<const std::string&>() + "/webhooks/github") {
      fail("The public HTTPS address changed during App connection. Restore the saved address "
           "before rerunning setup.");
    }
  }

  // 19-22: optional members.
  check_optional_boolean(worker, "detached", "Invalid worker.detached");
  // Weaker than the configured-mode rule: in inherit mode a model of blanks passes, but an empty
  // string or null fails.
  check_optional_string(subagents, "model", "subagents.model");
  check_optional_string(subagents, "effort", "subagents.effort");
  if (const Json* port = json_find(ingress, "port")) check_int_range(*port, 1, 65535, "ingress.port");
  check_optional_string(ingress, "target", "ingress.target");
  check_optional_string(ingress, "file", "ingress.file");
  check_optional_string(ingress, "tunnel", "ingress.tunnel");
  check_optional_boolean(ingress, "pending", "Invalid ingress.pending");
  if (const Json* registration = json_find(config, "appRegistration")) {
    if (!registration->is_object()) fail_invalid("App registration");
    // Once appRegistration exists, ownerType and visibility are required; organization stays
    // optional.
    if (!is_one_of(json_member(*registration, "ownerType"), {"personal", "organization"})) {
      fail("Invalid App owner type");
    }
    if (!is_one_of(json_member(*registration, "visibility"), {"public", "private"})) {
      fail("Invalid App visibility");
    }
    check_optional_string(*registration, "organization", "App organization");
  }
}

}  // namespace tarv
