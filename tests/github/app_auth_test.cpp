/*
 * Checks how a GitHub App signs its JWTs and trades them for installation tokens. The first tests
 * call the signing functions directly with fixed times, so the claims can be compared byte for
 * byte. The fixture tests send requests through a client to a fake GitHub, which judges the JWTs
 * and tokens itself and records what it was sent. Repositories and pull requests are therefore
 * added to the fake before the calls that name them, and a canned response is set before the
 * request it answers.
 */
#include "github/app_jwt.hpp"
#include "github_fixture.hpp"
#include "util/base64.hpp"
#include "util/time.hpp"

namespace tarv {
namespace {

using test::FakeResponse;
using test::failure_of;
using test::github_error_of;
using test::run;

Json app_with(Json id, const std::string& pem) { return Json{{"id", std::move(id)}, {"pem", pem}}; }

// The part after the last dot is added once the loop ends, so a text without dots gives one
// element and empty parts are kept: "a..b" gives "a", "" and "b".
std::vector<std::string> segments(const std::string& jwt) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (auto dot = jwt.find('.'); dot != std::string::npos; dot = jwt.find('.', start)) {
    out.push_back(jwt.substr(start, dot - start));
    start = dot + 1;
  }
  out.push_back(jwt.substr(start));
  return out;
}

// Joins the messages of the thrown error and its causes with newlines, the outermost first. If
// nothing is thrown the result is empty, which cannot equal an expected failure message, so a
// missing error still fails the test.
std::string error_chain_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    std::string out;
    for (const auto& line : error_chain(std::current_exception())) out += (out.empty() ? "" : "\n") + line;
    return out;
  }
  return "";
}

TEST(AppJwt, HeaderAndClaims) {
  const auto& key = test::test_rsa_key();
  const std::int64_t t = 1'700'000'000;
  // The extra 999 ms must vanish when the time is cut to whole seconds, and a numeric id must sign
  // like its text form; otherwise the two tokens would differ.
  const std::string by_number = sign_app_jwt_at(app_with(12345, key.pkcs1_pem), t * 1000 + 999);
  const std::string by_text = sign_app_jwt_at(app_with("12345", key.pkcs1_pem), t * 1000);
  EXPECT_EQ(by_number, by_text);
  const auto parts = segments(by_number);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9");
  // The token is issued 30 s before the given time and expires 540 s after it: here iat is
  // 1699999970 and exp is 1700000540. The comparison is on text, so the order of the claims counts
  // too, and iss is a string even for a numeric id.
  EXPECT_EQ(base64url_decode(parts[1]).value_or(""),
            R"({"iat":)" + std::to_string(t - 30) + R"(,"exp":)" + std::to_string(t + 540) + R"(,"iss":"12345"})");
  // RS256 is deterministic: the same key in either PEM form signs alike.
  EXPECT_EQ(sign_app_jwt_at(app_with(12345, key.pkcs8_pem), t * 1000), by_number);
  // A time of -5 ms counts as second 0, because the division rounds toward zero; rounding down
  // would give second -1 and an iat of -31.
  EXPECT_EQ(segments(sign_app_jwt_at(app_with(1, key.pkcs1_pem), -5))[1],
            base64url_encode(R"({"iat":-30,"exp":540,"iss":"1"})"));
}

TEST(AppJwt, RefusedAppBlocks) {
  const auto& key = test::test_rsa_key();
  struct Case {
    Json app;
    const char* failure;
  };
  // The id is judged on its type as well as its presence: null and true are refused like a missing
  // one. An EC key and an encrypted key are well-formed PEM, yet get the same message as text that
  // is no key.
  const Case cases[] = {
      {Json{{"pem", key.pkcs1_pem}}, "Invalid GitHub App identifier"},
      {app_with(nullptr, key.pkcs1_pem), "Invalid GitHub App identifier"},
      {app_with(true, key.pkcs1_pem), "Invalid GitHub App identifier"},
      {Json::array(), "Invalid GitHub App identifier"},
      {Json{{"id", 1}}, "Invalid GitHub App private key"},
      {Json{{"id", 1}, {"pem", 5}}, "Invalid GitHub App private key"},
      {app_with(1, "not a key"), "Invalid GitHub App private key"},
      {app_with(1, test::make_ec_key_pem()), "Invalid GitHub App private key"},
      {app_with(1, test::make_encrypted_pkcs8_pem(key, "passphrase")), "Invalid GitHub App private key"},
  };
  for (const auto& c : cases) {
    const std::string chain = error_chain_of([&] { sign_app_jwt(c.app); });
    // Only the outermost message is fixed; the causes below it may vary with the kind of key.
    EXPECT_EQ(chain.substr(0, chain.find('\n')), c.failure) << c.app.dump();
    // No part of the chain may quote the key, since error messages can end up in logs.
    EXPECT_EQ(chain.find("PRIVATE KEY-----"), std::string::npos);
  }
  // A decoding failure says why in its cause.
  EXPECT_NE(error_chain_of([&] { sign_app_jwt(app_with(1, test::make_ec_key_pem())); }).find('\n'),
            std::string::npos);
}

class AppAuth : public test::GitHubTest {
 protected:
  // The JWT itself is the credential here, not an installation token, so the fake's answer shows
  // whether it accepts the signature and claims.
  Json app_object(const std::string& jwt) { return run(client().send_github_request("/app", jwt, "GET", {})); }
};

TEST_F(AppAuth, FakeAcceptsJwtsFromBothKeyForms) {
  const auto& key = test::test_rsa_key();
  for (const std::string& pem : {key.pkcs1_pem, key.pkcs8_pem}) {
    EXPECT_EQ(app_object(sign_app_jwt(app_with(4242, pem)))["slug"], "tarv-test");
  }
  // Another key, another issuer, or an expired token are refused.
  const auto other = test::make_rsa_key(1024);
  // One fault each: a key the fake does not know, issuer 4243 instead of 4242, and a token signed
  // 600 s ago, whose 540 s of life ended about 60 s before now.
  const std::string refused[] = {
      sign_app_jwt(app_with(4242, other.pkcs1_pem)),
      sign_app_jwt(app_with(4243, key.pkcs1_pem)),
      sign_app_jwt_at(app_with(4242, key.pkcs1_pem), now_ms() - 600'000),
  };
  for (const auto& jwt : refused) {
    EXPECT_EQ(github_error_of(client().send_github_request("/app", jwt, "GET", {})).status(), 401);
  }
}

TEST_F(AppAuth, TokenRequestsCarryTheirPermissionSets) {
  fake.add_repo("Acme/Widgets", 4711);
  fake.add_pull("Acme/Widgets", test::FakeGitHub::make_pull(7));
  const Json record{{"name", "Acme/Widgets"}, {"installation", 4711}};
  const std::string publish = run(client().create_publish_token(record));
  // The installation is given as text this time and must lead to the same path as the number 4711.
  const std::string read = run(client().create_read_token(Json{{"name", "Acme/Widgets"}, {"installation", "4711"}}));
  const auto requests = fake.requests("POST", "/app/installations/4711/access_tokens");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body,
            R"({"repositories":["Widgets"],"permissions":{"contents":"read","pull_requests":"write","issues":"write","metadata":"read"}})");
  EXPECT_EQ(requests[1].body, R"({"repositories":["Widgets"],"permissions":{"contents":"read","metadata":"read"}})");

  // The fake holds each token to what it was issued for.
  EXPECT_EQ(run(client().get_pull_request(record, 7, publish))["number"], 7);
  // The read token has no pull request permission, so the repository is in its scope but the call
  // is forbidden. The publish token further down fails differently, with 404, because it was
  // issued for Widgets alone, although Other belongs to the same installation.
  EXPECT_EQ(github_error_of(client().get_pull_request(record, 7, read)).status(), 403);
  EXPECT_EQ(github_error_of(client().upsert_status_comment(record, 7, read, "x", 9001, 0)).status(), 403);
  fake.add_repo("Acme/Other", 4711);
  fake.add_pull("Acme/Other", test::FakeGitHub::make_pull(1));
  EXPECT_EQ(github_error_of(client().get_pull_request(Json("acme/other"), 1, publish)).status(), 404);
}

TEST_F(AppAuth, TokenRequestFailures) {
  fake.add_repo("acme/widgets", 4711);
  struct Case {
    Json record;
    const char* failure;
  };
  const Case cases[] = {
      {Json{{"installation", 4711}}, "Unexpected GitHub string"},
      {Json{{"name", "acme"}, {"installation", 4711}}, "Expected owner/repository"},
      {Json{{"name", "acme/widgets"}, {"installation", -1}}, "Invalid GitHub installation identifier"},
      {Json{{"name", "acme/widgets"}, {"installation", 1.5}}, "Invalid GitHub installation identifier"},
      {Json{{"name", "acme/widgets"}, {"installation", ""}}, "Invalid GitHub installation identifier"},
      {Json{{"name", "acme/widgets"}, {"installation", "47a1"}}, "Invalid GitHub installation identifier"},
      {Json{{"name", "acme/widgets"}}, "Invalid GitHub installation identifier"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of(client().create_read_token(c.record)), c.failure) << c.record.dump();
  // The bad records above must be refused before anything is sent; even one recorded request would
  // mean that a check came too late.
  EXPECT_TRUE(fake.requests().empty());

  // The JWT is signed first: a bad key wins over a bad installation.
  GitHubClient broken(Json{{"id", 1}, {"pem", "x"}});
  // Both the key and the installation are bad, so the message shows which is checked first. The
  // expected text is 30 characters long, and the cut drops anything that follows it.
  EXPECT_EQ(failure_of(broken.create_read_token(Json{{"name", "a/b"}, {"installation", "x"}})).substr(0, 30),
            "Invalid GitHub App private key");
  GitHubClient none(std::nullopt);
  EXPECT_EQ(failure_of(none.create_read_token(Json{{"name", "a/b"}, {"installation", 1}})),
            "Complete GitHub App setup first");

  const Json record{{"name", "acme/widgets"}, {"installation", 4711}};
  const std::string path = "/app/installations/4711/access_tokens";
  // Each response is set just before the call it answers. A 201 status is not enough: the body
  // must be an object, and its token a string. A refusal is reported with its method, path and
  // status.
  fake.respond("POST", path, FakeResponse::json(201, Json::array()));
  EXPECT_EQ(failure_of(client().create_read_token(record)), "Unexpected GitHub object");
  fake.respond("POST", path, FakeResponse::json(201, Json{{"token", nullptr}}));
  EXPECT_EQ(failure_of(client().create_read_token(record)), "Unexpected GitHub string");
  fake.respond("POST", path, FakeResponse::json(403, Json::object()));
  EXPECT_EQ(failure_of(client().create_read_token(record)), "GitHub POST " + path + " returned 403");
}

}  // namespace
}  // namespace tarv
