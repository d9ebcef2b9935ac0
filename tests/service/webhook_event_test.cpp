#include <gtest/gtest.h>

#include "service/webhook_event.hpp"
#include "util/error.hpp"
#include "util/secret.hpp"

namespace tarv {
namespace {

std::string error_of(const std::string& name, const Json& payload) {
  try {
    normalize_webhook_event(name, payload);
  } catch (const Error& e) {
    return e.message();
  }
  return "";
}

TEST(WebhookSignature, OnlyTheExactLowercaseHmacUnderAConfiguredSecretPasses) {
  const std::string body = R"({"zen":"Keep it logically awesome."})";
  const std::string good = "sha256=" + hmac_sha256_hex("s3cret", body);
  std::string upper = good;
  for (std::size_t i = 7; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  EXPECT_TRUE(verify_webhook_signature(body, good, std::string("s3cret")));
  EXPECT_FALSE(verify_webhook_signature(body, upper, std::string("s3cret")));
  EXPECT_FALSE(verify_webhook_signature(body, "sha256=" + hmac_sha256_hex("other", body),
                                        std::string("s3cret")));
  EXPECT_FALSE(verify_webhook_signature(body + " ", good, std::string("s3cret")));
  EXPECT_FALSE(verify_webhook_signature(body, std::nullopt, std::string("s3cret")));
  EXPECT_FALSE(verify_webhook_signature(body, good.substr(0, 70), std::string("s3cret")));
  // Without a secret nothing passes, not even an HMAC under the empty key.
  EXPECT_FALSE(verify_webhook_signature(body, "sha256=" + hmac_sha256_hex("", body), std::string()));
  EXPECT_FALSE(verify_webhook_signature(body, good, std::nullopt));
  // RFC 4231 test case 6: a key longer than the block is hashed first.
  EXPECT_EQ(hmac_sha256_hex(std::string(131, '\xaa'),
                            "Test Using Larger Than Block-Size Key - Hash Key First"),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(WebhookDeliveryId, LengthAndBytes) {
  EXPECT_TRUE(is_valid_delivery_id(std::string(200, 'a')));
  EXPECT_TRUE(is_valid_delivery_id(std::string("a\tb ~")));
  EXPECT_FALSE(is_valid_delivery_id(std::string(201, 'a')));
  EXPECT_FALSE(is_valid_delivery_id(std::string()));
  EXPECT_FALSE(is_valid_delivery_id(std::nullopt));
  EXPECT_FALSE(is_valid_delivery_id(std::string("caf\xc3\xa9")));
  EXPECT_FALSE(is_valid_delivery_id(std::string("a\x7f")));
}

TEST(CommentCommand, CommandsAndNearMisses) {
  struct Case { std::string body; std::optional<std::string> command; };
  const Case cases[] = {
      {"/tarv pause", "pause"},
      {"/tarv review", "review"},
      {"@tarv resume", "resume"},
      {"/tarv restart", "restart"},
      {"\n  /tarv review \r\n", "review"},
      {"\xe3\x80\x80/tarv review\xc2\xa0", "review"},  // ideographic and no-break space trimmed
      {"/tarv  review", std::nullopt},
      {"/tarv\treview", std::nullopt},
      {"/tarv Review", std::nullopt},
      {"/Tarv review", std::nullopt},
      {"/tarv review now", std::nullopt},
      {"please /tarv review", std::nullopt},
      {"/tarv", std::nullopt},
      {"#tarv review", std::nullopt},
      {"/tarv reviews", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(comment_command(c.body), c.command) << c.body;
}

TEST(NormalizeWebhookEvent, PullRequestActions) {
  for (const char* action : {"opened", "edited", "closed", "reopened", "synchronize",
                             "ready_for_review", "converted_to_draft", "labeled"}) {
    Json payload = {{"action", action},
                    {"number", 12},
                    {"pull_request", {{"updated_at", "2024-05-06T07:08:09Z"}}},
                    {"repository", {{"full_name", "Acme/Widget"}}}};
    Json expected = {{"type", "pull_request"}, {"repo", "Acme/Widget"}, {"number", 12},
                     {"action", action}, {"occurredAt", 1714979289000}};
    Json event = normalize_webhook_event("pull_request", payload);
    EXPECT_EQ(event.dump(), expected.dump()) << action;
  }
}

TEST(NormalizeWebhookEvent, MembersAndTheirFailures) {
  struct Case { std::string name; std::string payload; std::string expected; };
  const Case cases[] = {
      // ping looks at nothing else, not even the payload's kind.
      {"ping", "[1,2]", R"({"type":"ping"})"},
      {"installation", R"({"action":"created"})", R"({"type":"ignored"})"},
      {"pull_request", R"({"repository":{"name":"x"}})", R"({"type":"ignored"})"},
      {"", R"({"repository":{"full_name":"a/b"}})", R"({"type":"ignored"})"},
      {"check_run", R"({"repository":{"full_name":"a/b"}})", R"({"type":"ignored"})"},
      {"push", R"({"ref":"refs/heads/main","repository":{"full_name":"a/b"}})",
       R"({"type":"push","repo":"a/b","ref":"refs/heads/main"})"},
      {"push", R"({"repository":{"full_name":"a/b"}})", R"({"type":"push","repo":"a/b"})"},
      // A pull request without number or timestamps keeps what it has.
      {"pull_request", R"({"action":"opened","repository":{"full_name":"a/b"}})",
       R"({"type":"pull_request","repo":"a/b","action":"opened"})"},
      {"pull_request", R"({"number":12.0,"repository":{"full_name":"a/b"}})",
       R"({"type":"pull_request","repo":"a/b","number":12})"},
      // The same instant with an offset, with a fraction beyond milliseconds,
      // and an unparseable time that is simply left out.
      {"pull_request",
       R"({"number":1,"pull_request":{"updated_at":"2024-05-06T09:08:09.1239+02:00"},"repository":{"full_name":"a/b"}})",
       R"({"type":"pull_request","repo":"a/b","number":1,"occurredAt":1714979289123})"},
      {"pull_request",
       R"({"number":1,"pull_request":{"updated_at":"yesterday"},"repository":{"full_name":"a/b"}})",
       R"({"type":"pull_request","repo":"a/b","number":1})"},
  };
  for (const auto& c : cases) {
    Json payload = Json::parse(c.payload);
    normalize_json_numbers(payload);  // as the intake does before
    EXPECT_EQ(normalize_webhook_event(c.name, payload).dump(), c.expected)
        << c.name << " " << c.payload;
  }

  EXPECT_EQ(error_of("push", Json::array()), "Expected an object");
  EXPECT_EQ(error_of("push", R"({"ref":5,"repository":{"full_name":"a/b"}})"_json), "Invalid ref");
  EXPECT_EQ(error_of("pull_request", R"({"action":null,"repository":{"full_name":"a/b"}})"_json),
            "Invalid action");
  for (const char* number : {"\"12\"", "0", "-3", "null", "1.5", "9223372036854775808"}) {
    Json payload = Json::parse(std::string(R"({"repository":{"full_name":"a/b"},"number":)") +
                               number + "}");
    EXPECT_EQ(error_of("pull_request", payload), "Invalid number") << number;
  }
}

TEST(NormalizeWebhookEvent, IssueComments) {
  auto payload = [](const std::string& action, const std::string& issue, const std::string& body) {
    return Json::parse(R"({"action":")" + action + R"(","issue":)" + issue +
                       R"(,"comment":{"body":)" + body +
                       R"(,"user":{"login":"octocat"},"created_at":"2024-05-06T07:08:09Z"},)"
                       R"("repository":{"full_name":"Acme/Widget"}})");
  };
  const std::string on_pr = R"({"number":7,"pull_request":{"url":"x"}})";
  struct Case { std::string action; std::string issue; std::string body; std::string expected; };
  const Case cases[] = {
      {"created", on_pr, R"("/tarv review")",
       R"({"type":"issue_comment","repo":"Acme/Widget","number":7,"request":true,"command":"review","actor":"octocat","occurredAt":1714979289000})"},
      {"created", on_pr, R"("LGTM")",
       R"({"type":"issue_comment","repo":"Acme/Widget","number":7,"request":false,"actor":"octocat","occurredAt":1714979289000})"},
      {"created", on_pr, "null",
       R"({"type":"issue_comment","repo":"Acme/Widget","number":7,"request":false,"actor":"octocat","occurredAt":1714979289000})"},
      {"edited", on_pr, R"("/tarv review")", R"({"type":"ignored"})"},
      {"created", R"({"number":7})", R"("/tarv review")", R"({"type":"ignored"})"},
      {"created", R"({"number":7,"pull_request":null})", R"("/tarv review")", R"({"type":"ignored"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_webhook_event("issue_comment", payload(c.action, c.issue, c.body)).dump(),
              c.expected)
        << c.action << " " << c.issue << " " << c.body;
  }
  EXPECT_EQ(error_of("issue_comment", payload("created", R"({"number":"7","pull_request":{}})", "\"x\"")),
            "Invalid number");
}

TEST(WebhookGate, EnrollmentAndInstallation) {
  Json record = {{"name", "acme/widget"}, {"installation", 7}};
  EXPECT_TRUE(event_not_accepted(std::nullopt, Json::object()));
  EXPECT_FALSE(event_not_accepted(record, Json::object()));
  EXPECT_FALSE(event_not_accepted(record, R"({"installation":{"id":7}})"_json));
  EXPECT_TRUE(event_not_accepted(record, R"({"installation":{"id":8}})"_json));
  EXPECT_FALSE(event_not_accepted(record, R"({"installation":{"account":"x"}})"_json));
  // A record without an installation matches only an explicit null.
  Json bare = {{"name", "acme/widget"}};
  EXPECT_TRUE(event_not_accepted(bare, R"({"installation":{"id":7}})"_json));
  EXPECT_FALSE(event_not_accepted(bare, R"({"installation":{"id":null}})"_json));
}

}  // namespace
}  // namespace tarv
