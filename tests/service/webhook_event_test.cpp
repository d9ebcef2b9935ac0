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

// Wrong secrets, missing headers and upper-case digits go over the wire in
// service_test.
TEST(WebhookSignature, NeedsASecretAndTheWholeDigest) {
  const std::string body = R"({"zen":"Keep it logically awesome."})";
  const std::string good = "sha256=" + hmac_sha256_hex("s3cret", body);
  EXPECT_TRUE(verify_webhook_signature(body, good, std::string("s3cret")));
  EXPECT_FALSE(verify_webhook_signature(body, good.substr(0, 70), std::string("s3cret")));
  // Without a secret nothing passes, not even an HMAC under the empty key.
  EXPECT_FALSE(verify_webhook_signature(body, "sha256=" + hmac_sha256_hex("", body), std::string()));
  EXPECT_FALSE(verify_webhook_signature(body, good, std::nullopt));
  // RFC 4231 test case 6: a key longer than the block is hashed first.
  EXPECT_EQ(hmac_sha256_hex(std::string(131, '\xaa'),
                            "Test Using Larger Than Block-Size Key - Hash Key First"),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // The thread's context takes each call's key, the empty one too (RFC 4231
  // test case 2, then the empty key and text).
  EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hmac_sha256_hex("", ""), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(WebhookDeliveryId, PrintableAsciiAndTabsOnly) {
  EXPECT_TRUE(is_valid_delivery_id(std::string("a\tb ~")));
  EXPECT_FALSE(is_valid_delivery_id(std::string("a\x7f")));
  EXPECT_FALSE(is_valid_delivery_id(std::string("a\x1f")));
}

// The four commands and the usual near-misses go over the wire in
// service_test; these are the finer points of the trim and the prefix.
TEST(CommentCommand, TrimAndPrefix) {
  struct Case { std::string body; std::optional<std::string> command; };
  const Case cases[] = {
      {"\xe3\x80\x80/tarv review\xc2\xa0", "review"},  // ideographic and no-break space trimmed
      {"\t\r\n\v\f /tarv restart\xe2\x80\xa8", "restart"},
      {"\xe2\x80\x8b/tarv review", std::nullopt},  // zero-width space is no White_Space
      {"/tarv\xc2\xa0review", std::nullopt},
      {"/Tarv review", std::nullopt},
      {"#tarv review", std::nullopt},
      {"/tarv reviews", std::nullopt},
      {"/tarv ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(comment_command(c.body), c.command) << c.body;
}

TEST(NormalizeWebhookEvent, MembersAndTheirFailures) {
  struct Case { std::string name; std::string payload; std::string expected; };
  const Case cases[] = {
      {"pull_request", R"({"repository":{"name":"x"}})", R"({"type":"ignored"})"},
      {"", R"({"repository":{"full_name":"a/b"}})", R"({"type":"ignored"})"},
      {"check_run", R"({"repository":{"full_name":"a/b"}})", R"({"type":"ignored"})"},
      {"ping", R"(["any","json"])", R"({"type":"ping"})"},
      {"installation", R"({"action":"created","installation":{"id":9}})", R"({"type":"ignored"})"},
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
