/*
 * Compares selected members of two GitHub answers with short lists of accepted strings and ends in
 * silence or in an error written for the operator. Both checks go through one string matcher and
 * keep no state. Each stops at its first mismatch, so a permission problem is reported before a
 * missing event.
 */
#include "github/app_checks.hpp"

#include <fmt/format.h>

#include "util/error.hpp"

namespace tarv {
namespace {

// A missing member or one of another type counts as a mismatch, not as a separate error:
// "insecure_ssl" given as the number 0 fails, while the text "0" passes.
bool member_is(const Json& object, std::string_view key, std::initializer_list<std::string_view> allowed) {
  const Json* value = json_find(object, key);
  if (value == nullptr || !value->is_string()) return false;
  const auto& text = value->get_ref<const std::string&>();
  return std::find(allowed.begin(), allowed.end(), text) != allowed.end();
}

}  // namespace

void check_app_webhook_config(const Json& config, std::string_view expected_url) {
  if (!member_is(config, "url", {expected_url}) || !member_is(config, "content_type", {"json"}) ||
      !member_is(config, "insecure_ssl", {"0"})) {
    throw Error(fmt::format(
        "The GitHub App webhook must use {}, JSON content, and SSL verification. Check the App's webhook settings.",
        expected_url));
  }
}

void check_app_permissions_and_events(const Json& app) {
  const Json* permissions = json_find(app, "permissions");
  // Must outlive `granted`, which refers to it when the answer has no permissions; the empty
  // object then fails at "contents".
  const Json none = Json::object();
  const Json& granted = permissions != nullptr ? *permissions : none;
  if (!member_is(granted, "contents", {"read", "write"}) || !member_is(granted, "pull_requests", {"write"}) ||
      !member_is(granted, "issues", {"write"})) {
    throw Error(
        "The GitHub App needs Contents: read, Pull requests: write, and Issues: write. Update its permissions in "
        "GitHub App settings and approve any pending installation changes, then rerun tarv setup.");
  }
  const Json* events = json_find(app, "events");
  // The order here decides which event the message names: an App subscribed only to "push" is told
  // about pull_request first.
  for (const char* event : {"pull_request", "push", "issue_comment"}) {
    const bool subscribed =
        events != nullptr && events->is_array() && std::find(events->begin(), events->end(), Json(event)) != events->end();
    if (!subscribed) {
      throw Error(fmt::format(
          "The GitHub App must subscribe to {}. Update its events in GitHub App settings, then rerun tarv setup.",
          event));
    }
  }
}

}  // namespace tarv
