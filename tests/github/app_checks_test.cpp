/*
 * Checks the two tests a GitHub App's settings must pass: its webhook configuration, and its
 * permissions and events. Both start from a good configuration, change one member per case, and
 * compare the resulting message in full, so a change of wording in the checks has to be repeated
 * here.
 */
#include <gtest/gtest.h>

#include "github/app_checks.hpp"
#include "github_fixture.hpp"
#include "util/error.hpp"

namespace tarv {
namespace {

// Turns a check into a text that can be compared: "ok" when it returns, the message when it throws
// an Error. Other exceptions pass through and fail the test.
std::string outcome(const std::function<void()>& check) {
  try {
    check();
  } catch (const Error& e) {
    return e.message();
  }
  return "ok";
}

TEST(AppChecks, WebhookConfiguration) {
  const std::string url = "https://tarv.example.com/webhooks/github";
  const std::string refused = "The GitHub App webhook must use " + url +
                              ", JSON content, and SSL verification. Check the App's webhook settings.";
  const Json good{{"content_type", "json"}, {"insecure_ssl", "0"}, {"url", url}, {"secret", "********"}};
  EXPECT_EQ(outcome([&] { check_app_webhook_config(good, url); }), "ok");
  struct Case {
    const char* member;
    Json value;
  };
  // The match is exact: a trailing slash, an upper-case host or the number 0 in place of the text
  // "0" is enough to be refused.
  const Case cases[] = {{"url", url + "/"},         {"url", "https://TARV.example.com/webhooks/github"},
                        {"url", nullptr},           {"content_type", "form"},
                        {"content_type", "JSON"},   {"insecure_ssl", 0},
                        {"insecure_ssl", "1"},      {"insecure_ssl", nullptr}};
  for (const auto& c : cases) {
    Json config = good;
    config[c.member] = c.value;
    EXPECT_EQ(outcome([&] { check_app_webhook_config(config, url); }), refused) << config.dump();
  }
  // A configuration that is no object gets the same message, not a JSON type error.
  EXPECT_EQ(outcome([&] { check_app_webhook_config(Json::array(), url); }), refused);
}

TEST(AppChecks, PermissionsBeforeEvents) {
  const std::string permissions_message =
      "The GitHub App needs Contents: read, Pull requests: write, and Issues: write. Update its permissions in GitHub "
      "App settings and approve any pending installation changes, then rerun tarv setup.";
  auto events_message = [](const std::string& event) {
    return "The GitHub App must subscribe to " + event +
           ". Update its events in GitHub App settings, then rerun tarv setup.";
  };
  // Contents has more than the read access needed, and the extra permission, the extra events and
  // their order must not matter.
  const Json good{{"permissions", {{"contents", "write"}, {"pull_requests", "write"}, {"issues", "write"},
                                   {"checks", "read"}}},
                  {"events", {"push", "release", "issue_comment", "pull_request"}}};
  struct Case {
    std::string pointer;
    Json value;  // discarded: remove the member
    std::string outcome;
  };
  const Json gone(Json::value_t::discarded);
  // The event rows pin which missing event is named: pull_request comes first, then push, then
  // issue_comment. With only pull_request subscribed, push is named. A plain string "push" does
  // not count as a list, so it is answered like missing events.
  const Case cases[] = {
      {"/permissions/contents", "read", "ok"},
      {"/permissions/contents", "none", permissions_message},
      {"/permissions/pull_requests", "read", permissions_message},
      {"/permissions/issues", gone, permissions_message},
      {"/permissions", gone, permissions_message},
      {"/events", Json::array({"pull_request"}), events_message("push")},
      {"/events", Json::array({"push", "pull_request"}), events_message("issue_comment")},
      {"/events", gone, events_message("pull_request")},
      {"/events", "push", events_message("pull_request")},
  };
  for (const auto& c : cases) {
    const Json app = test::with_member(good, c.pointer, c.value);
    EXPECT_EQ(outcome([&] { check_app_permissions_and_events(app); }), c.outcome) << app.dump();
  }
  // With both parts wrong, only the permissions are reported.
  Json both = good;
  both["permissions"]["pull_requests"] = "read";
  both.erase("events");
  EXPECT_EQ(outcome([&] { check_app_permissions_and_events(both); }), permissions_message);
}

}  // namespace
}  // namespace tarv
