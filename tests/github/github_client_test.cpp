/*
 * Checks the layer that the other GitHub calls rest on: headers, decoding of answers, errors,
 * redirects, paging, path building and typed JSON reads. Most tests script answers on the fake
 * with fake.respond, run one client coroutine and then compare the result with the request log.
 * The parsing helpers are called directly, without a server. The last test repeats a client call
 * over TLS with its own certificate authority and handles the environment variables itself, since
 * it does not use the fixture.
 */
#include <limits>

#include "github/github_error.hpp"
#include "github/github_readers.hpp"
#include "github_fixture.hpp"
#include "test_support.hpp"

namespace tarv {
namespace {

using test::FakeResponse;
using test::failure_of;
using test::github_error_of;
using test::run;

class GitHubRequests : public test::GitHubTest {};

TEST_F(GitHubRequests, FixedHeadersBearerAndBody) {
  // A count of -1 keeps the answer in place for any number of requests; both GETs below use it.
  fake.respond("GET", "/probe", FakeResponse::json(200, Json{{"a", 1}}), -1);
  fake.respond("POST", "/probe", FakeResponse::json(201, Json{{"made", true}}));
  EXPECT_EQ(run(client().send_github_request("/probe", "", "GET", std::nullopt)), (Json{{"a", 1}}));
  EXPECT_EQ(run(client().send_github_request("/probe?x=1", "tok", "GET", std::nullopt)), (Json{{"a", 1}}));
  EXPECT_EQ(run(client().send_github_request("/probe", "tok", "POST", Json{{"b", "c d"}})), (Json{{"made", true}}));
  const auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.header("accept"), "application/vnd.github+json");
    EXPECT_EQ(r.header("user-agent"), "Tarv/0.2");
    EXPECT_EQ(r.header("x-github-api-version"), "2022-11-28");
  }
  // An empty token means no Authorization header at all, not an empty bearer value.
  EXPECT_FALSE(seen[0].has_header("authorization"));
  EXPECT_FALSE(seen[0].has_header("content-type"));
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[1].target, "/probe?x=1");
  EXPECT_EQ(seen[1].header("authorization"), "Bearer tok");
  EXPECT_EQ(seen[2].header("content-type"), "application/json");
  // The body is compact JSON: no space after the colon, while the space inside the string stays.
  EXPECT_EQ(seen[2].body, R"({"b":"c d"})");
}

TEST_F(GitHubRequests, SuccessAnswers) {
  // A 204 has no body and yields JSON null. A 200 with an empty body is an error, as the next
  // answer shows.
  fake.respond("DELETE", "/gone", FakeResponse{204, {}, ""});
  fake.respond("GET", "/empty", FakeResponse{200, {}, ""});
  fake.respond("GET", "/text", FakeResponse{200, {}, "not json"});
  EXPECT_TRUE(run(client().send_github_request("/gone", "", "DELETE", std::nullopt)).is_null());
  EXPECT_EQ(failure_of(client().send_github_request("/empty", "", "GET", std::nullopt)),
            "Could not decode the answer of GitHub GET /empty\nThe answer is empty");
  EXPECT_EQ(failure_of(client().send_github_request("/text", "", "GET", std::nullopt)),
            "Could not decode the answer of GitHub GET /text\nThe answer is not a JSON value");
  // A method with a space in it would break up the request line, so it is refused before anything
  // is sent.
  EXPECT_NE(failure_of(client().send_github_request("/x", "", "GET /x", std::nullopt)).find("Invalid HTTP method"),
            std::string::npos);
  EXPECT_EQ(fake.requests().size(), 3u);  // the bad method sent nothing
}

TEST_F(GitHubRequests, ErrorStatusMessageAndRetryAfter) {
  fake.respond("GET", "/repos/acme/widgets/pulls", FakeResponse{502, {{"Retry-After", "7"}}, "oops"});
  // The query is left out of the error message: the path ends at "pulls" although state, per_page
  // and page were sent.
  const GitHubError error = github_error_of(client().send_github_request(
      "/repos/acme/widgets/pulls?state=open&per_page=100&page=2", "t", "GET", std::nullopt));
  EXPECT_EQ(error.message(), "GitHub GET /repos/acme/widgets/pulls returned 502");
  EXPECT_EQ(error.status(), 502);
  // The header counts seconds and the error holds milliseconds, so 7 becomes 7000.
  EXPECT_EQ(error.retry_after(), 7000u);
  EXPECT_EQ(error.debug_string(),
            R"(GitHubError { message: "GitHub GET /repos/acme/widgets/pulls returned 502", status: 502, retry_after: 7000 })");
}

TEST(GitHubRetryAfter, Values) {
  struct Case {
    std::optional<std::string> header;
    std::uint64_t millis;
  };
  // Seconds are read as a decimal number and multiplied by 1000: 1.5 gives 1500, and 0.0004 is 0.4
  // ms, which ends up as 0. A finite value that is too large, such as 1e30, is capped at the
  // maximum. 1e400 does not fit a double and gives 0, as do inf, nan, negative numbers, dates and
  // a missing header.
  const Case cases[] = {
      {"120", 120000},
      {"1.5", 1500},
      {"+2", 2000},
      {"1e3", 1000000},
      {"0.0004", 0},
      {"1e30", std::numeric_limits<std::uint64_t>::max()},
      {"0", 0},
      {"-3", 0},
      {"abc", 0},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 0},
      {"inf", 0},
      {"nan", 0},
      {"1e400", 0},
      {"12\x01", 0},
      {"", 0},
      {std::nullopt, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_retry_after(c.header), c.millis) << c.header.value_or("(none)");
  }
}

TEST_F(GitHubRequests, RedirectsOnlyWithinTheOrigin) {
  // Cases below reuse the fake's own port, so that they differ from its origin in the host, the
  // scheme or the user part alone.
  const std::string port = fake.url().substr(fake.url().rfind(':') + 1);
  fake.respond("GET", "/item", FakeResponse::json(200, Json{{"ok", true}}), -1);
  struct Case {
    std::string location;
    unsigned status;
    bool followed;
  };
  const Case cases[] = {
      {fake.url() + "/item", 302, true},
      {"/item", 307, true},
      {"http://localhost:" + port + "/item", 302, false},
      {"http://127.0.0.1:1/item", 301, false},
      {"https://127.0.0.1:" + port + "/item", 308, false},
      {"http://user@127.0.0.1:" + port + "/item", 307, false},
      {"http://:secret@127.0.0.1:" + port + "/item", 302, false},
  };
  for (const auto& c : cases) {
    fake.respond("GET", "/start", FakeResponse{c.status, {{"Location", c.location}}, ""});
    // The coroutine does not start until it is run, so both branches below can take it over with
    // std::move.
    auto answer = client().send_github_request("/start", "t", "GET", std::nullopt);
    if (c.followed) {
      EXPECT_EQ(run(std::move(answer)), (Json{{"ok", true}})) << c.location;
    } else {
      const GitHubError error = github_error_of(std::move(answer));
      // A redirect that is not followed comes back as an error with its own status, and the
      // message names the path first asked for.
      EXPECT_EQ(error.status(), c.status) << c.location;
      EXPECT_EQ(error.message(), "GitHub GET /start returned " + std::to_string(c.status));
    }
  }
}

TEST_F(GitHubRequests, RedirectChainOfTenAddresses) {
  // Ten redirects: eleven addresses requested, the last one answers.
  fake.respond("GET", "/ten", FakeResponse{302, {{"Location", "/ten"}}, ""}, 10);
  fake.respond("GET", "/ten", FakeResponse::json(200, Json::array()));
  EXPECT_EQ(run(client().send_github_request("/ten", "t", "GET", std::nullopt)), Json::array());
  EXPECT_EQ(fake.requests().size(), 11u);
  // Eleven: the eleventh redirect comes back as the error.
  fake.clear_requests();
  // The 200 scripted next is not reached. The first request and ten followed redirects make eleven
  // requests, and the eleventh answer is still a 302.
  fake.respond("GET", "/eleven", FakeResponse{302, {{"Location", "/eleven"}}, ""}, 11);
  fake.respond("GET", "/eleven", FakeResponse::json(200, Json::array()));
  EXPECT_EQ(github_error_of(client().send_github_request("/eleven", "t", "GET", std::nullopt)).status(), 302);
  EXPECT_EQ(fake.requests().size(), 11u);
}

// Plain integers will do as items, because paging counts them and does not look inside.
Json numbers(int count) {
  Json items = Json::array();
  for (int i = 0; i < count; ++i) items.push_back(i);
  return items;
}

TEST_F(GitHubRequests, PagingStopsAtTheShortPage) {
  // 99 is one below the page size of 100, so this page must be the last and no second request is
  // made.
  fake.respond("GET", "/short", FakeResponse::json(200, numbers(99)));
  EXPECT_EQ(run(client().fetch_all_pages("t", "/short")).size(), 99u);
  EXPECT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].target, "/short?per_page=100&page=1");

  fake.clear_requests();
  // A full page cannot show that it is the last. Two pages of 100 therefore lead to a third
  // request, whose empty array ends the paging: 100 + 100 + 0 = 200.
  fake.respond("GET", "/full", FakeResponse::json(200, numbers(100)), 2);
  fake.respond("GET", "/full", FakeResponse::json(200, Json::array()));
  const auto items = run(client().fetch_all_pages("t", "/full?state=open"));
  EXPECT_EQ(items.size(), 200u);
  const auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 3u);
  // The path already had a query, so the paging parameters are joined with "&" instead of "?".
  EXPECT_EQ(seen[2].target, "/full?state=open&per_page=100&page=3");

  // Some listings wrap the array in an object. The array under "installations" is taken out and
  // total_count is not added to the items.
  fake.respond("GET", "/installations", FakeResponse::json(200, Json{{"total_count", 2}, {"installations", numbers(2)}}));
  EXPECT_EQ(run(client().fetch_all_pages("t", "/installations")).size(), 2u);
}

TEST_F(GitHubRequests, PagingRefusesOtherShapes) {
  struct Case {
    Json answer;
    const char* failure;
  };
  // In the first case the valid installations array does not make up for repositories being an
  // object. An array under an unknown name such as "items" is refused too.
  const Case cases[] = {
      {Json{{"repositories", Json::object()}, {"installations", Json::array()}}, "Unexpected GitHub collection"},
      {Json{{"installations", "x"}}, "Unexpected GitHub collection"},
      {Json{{"items", Json::array()}}, "Unexpected GitHub collection"},
      {Json("text"), "Unexpected GitHub object"},
  };
  for (const auto& c : cases) {
    fake.respond("GET", "/odd", FakeResponse::json(200, c.answer));
    EXPECT_EQ(failure_of(client().fetch_all_pages("t", "/odd")), c.failure) << c.answer.dump();
  }
}

TEST_F(GitHubRequests, PagingLimit) {
  fake.respond("GET", "/endless", FakeResponse::json(200, numbers(100)), -1);
  EXPECT_EQ(failure_of(client().fetch_all_pages("t", "/endless")), "GitHub pagination limit reached");
  // The cap is 1000 pages, which is 100,000 items at 100 a page. Reaching it is an error, so a
  // caller does not get a cut-off list.
  EXPECT_EQ(fake.requests().size(), 1000u);
}

TEST_F(GitHubRequests, RefusedOriginOverrideFailsRequestsNotConstruction) {
  // This replaces the address set by the fixture's constructor and must come before the client
  // below is built. The fixture's destructor removes the variable again.
  setenv("TARV_GITHUB_API_URL", "http://example.com", 1);
  GitHubClient refused(std::nullopt);
  EXPECT_NE(failure_of(refused.send_github_request("/app", "", "GET", std::nullopt)).find("TARV_GITHUB_API_URL"),
            std::string::npos);
  // The missing app is reported here although the address is refused too, so the app is checked
  // first.
  EXPECT_EQ(failure_of(refused.create_publish_token(Json{{"name", "a/b"}, {"installation", 1}})),
            "Complete GitHub App setup first");
}

TEST(GitHubPaths, RepoPathAndSegments) {
  EXPECT_EQ(repo_api_path(Json("Acme/Widgets")), "/repos/acme/widgets");
  EXPECT_EQ(repo_api_path(Json{{"name", "Acme/Widgets.js"}}), "/repos/acme/widgets.js");
  // A missing name, a numeric name, a bare number and null all end in the same message.
  for (const Json& bad : {Json::object(), Json{{"name", 5}}, Json(5), Json()}) {
    try {
      repo_api_path(bad);
      ADD_FAILURE() << bad.dump();
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "Unexpected GitHub string");
    }
  }
  EXPECT_THROW(repo_api_path(Json("acme")), Error);
  EXPECT_EQ(encode_path_segment("my-app[bot]"), "my-app%5Bbot%5D");
  // The slash is encoded, so a segment cannot turn into two. The accented letter is two bytes in
  // UTF-8, each encoded by itself as %C3%A9.
  EXPECT_EQ(encode_path_segment("a b/c~!*'()_.é"), "a%20b%2Fc~!*'()_.%C3%A9");
}

TEST(GitHubReaders, TypedReads) {
  // The limits are plus and minus 2^53 - 1, the range in which a double holds each integer
  // exactly. A fraction of zero, as in 42.0, is accepted.
  EXPECT_EQ(expect_github_integer(Json::parse("9007199254740991")), 9007199254740991);
  EXPECT_EQ(expect_github_integer(Json::parse("-9007199254740991")), -9007199254740991);
  EXPECT_EQ(expect_github_integer(Json::parse("42.0")), 42);
  for (const char* bad : {"9007199254740992", "1.5", "null", "\"1\"", "true", "1e300"}) {
    EXPECT_THROW(expect_github_integer(Json::parse(bad)), Error) << bad;
  }
  const Json object = Json::parse(R"({"t":true,"n":null,"s":"x"})");
  EXPECT_TRUE(expect_github_boolean(object, "t"));
  // A missing member reads as false, but one that is present must be a boolean: null throws.
  EXPECT_FALSE(expect_github_boolean(object, "missing"));
  EXPECT_THROW(expect_github_boolean(object, "n"), Error);
  EXPECT_THROW(expect_github_boolean(object, "s"), Error);
  EXPECT_EQ(expect_github_string(json_member(object, "s")), "x");
  EXPECT_THROW(expect_github_string(json_member(object, "missing")), Error);
  // A null user is valid and stays null, whereas an object without an id throws.
  EXPECT_TRUE(read_github_user(Json()).is_null());
  EXPECT_EQ(read_github_user(Json::parse(R"({"login":"x","id":42.0})")), (Json{{"id", 42}}));
  EXPECT_THROW(read_github_user(Json("x")), Error);
  EXPECT_THROW(read_github_user(Json::object()), Error);
}

}  // namespace
}  // namespace tarv

namespace tarv {
namespace {

TEST(GitHubOverHttps, TrustedFakeServesTheClient) {
  test::TempDir dir;
  test::TestCertificateAuthority ca;
  test::write_file(dir / "ca.pem", ca.cert_pem());
  setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
  test::FakeGitHub fake(ca.issue({"localhost"}, {"127.0.0.1"}));
  setenv("TARV_GITHUB_API_URL", fake.url().c_str(), 1);
  EXPECT_EQ(fake.url().rfind("https://", 0), 0u);
  GitHubClient client(fake.app_block());
  EXPECT_EQ(run(client.fetch_app_identity()), 9001);

  // A server whose certificate comes from another CA is refused.
  test::TestCertificateAuthority stranger("stranger");
  test::FakeGitHub impostor(stranger.issue({"localhost"}, {"127.0.0.1"}));
  setenv("TARV_GITHUB_API_URL", impostor.url().c_str(), 1);
  GitHubClient misled(impostor.app_block());
  EXPECT_NE(failure_of(misled.fetch_app_identity()).find("TLS handshake failed"), std::string::npos);
  // The failed handshake ends the connection before any HTTP request, so no authorization header
  // reached this server.
  EXPECT_TRUE(impostor.requests().empty());
  // Environment variables belong to the whole process and would otherwise carry over into later
  // tests.
  unsetenv("TARV_GITHUB_API_URL");
  unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace tarv
