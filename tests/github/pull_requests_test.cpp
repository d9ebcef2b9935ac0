/*
 * Checks how a GitHub pull request is cut down to the members in use, and how the client fetches
 * one pull request, lists the open ones and looks up a repository's app installation. The parser
 * tests work on JSON made by FakeGitHub::make_pull and need no server. The client tests store pull
 * requests in the fake first and then compare the results and the request log. The repository is
 * added in mixed case, while the requests are expected in lower case.
 */
#include "github/pull_requests.hpp"
#include "github_fixture.hpp"

namespace tarv {
namespace {

using test::FakeGitHub;
using test::FakeResponse;
using test::failure_of;
using test::github_error_of;
using test::run;

// Returns "" when parsing succeeds, so a case that should have failed shows up as a mismatch with
// its expected message.
std::string parse_failure(const Json& pull) {
  try {
    parse_pull_request(pull);
  } catch (const Error& e) {
    return e.message();
  }
  return "";
}

TEST(ParsePullRequest, KeepsOnlyWhatTheProgramUses) {
  Json github = FakeGitHub::make_pull(12, "abc", "main", "octocat");
  // 12.0 has to come out as the integer 12.
  github["number"] = Json::parse("12.0");
  // A missing draft reads as false, whereas a null one is an error in the Failures test.
  github.erase("draft");
  github["body"] = nullptr;
  github["title"] = nullptr;
  github["head"] = Json{{"sha", "abc"}};  // no ref
  EXPECT_EQ(compact_json(parse_pull_request(github)),
            R"({"number":12,"state":"open","draft":false,"user":{"login":"octocat"},"head":{"sha":"abc"},)"
            R"("base":{"sha":"2222222222222222222222222222222222222222","ref":"main"},)"
            R"("created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-02T00:00:00Z","body":null})");
  // A body that is neither a string nor null is left out without an error; the null body above was
  // kept as null.
  github["body"] = 5;
  github["draft"] = true;
  // The head's ref is optional, so a wrong type drops it and leaves the sha. The base's ref is
  // required.
  github["head"]["ref"] = Json::object();
  const Json pull = parse_pull_request(github);
  EXPECT_FALSE(pull.contains("body"));
  EXPECT_EQ(pull["draft"], true);
  EXPECT_EQ(pull["head"], (Json{{"sha", "abc"}}));
}

TEST(ParsePullRequest, Failures) {
  const Json good = FakeGitHub::make_pull(1);
  struct Case {
    const char* pointer;
    Json value;  // discarded: remove the member
    const char* failure;
  };
  // Each case damages one member of a valid pull request, so the message can come from that member
  // alone.
  const Case cases[] = {
      {"/user", "octocat", "Unexpected GitHub object"},
      {"/head", Json(Json::value_t::discarded), "Unexpected GitHub object"},
      {"/base", nullptr, "Unexpected GitHub object"},
      {"/number", Json(Json::value_t::discarded), "Unexpected GitHub integer"},
      {"/number", 1.5, "Unexpected GitHub integer"},
      {"/number", "1", "Unexpected GitHub integer"},
      {"/state", Json(Json::value_t::discarded), "Unexpected GitHub string"},
      {"/draft", nullptr, "Unexpected GitHub boolean"},
      {"/user/login", 5, "Unexpected GitHub string"},
      {"/head/sha", nullptr, "Unexpected GitHub string"},
      {"/base/sha", Json(Json::value_t::discarded), "Unexpected GitHub string"},
      {"/base/ref", 1, "Unexpected GitHub string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_failure(test::with_member(good, c.pointer, c.value)), c.failure) << c.pointer;
  }
  EXPECT_EQ(parse_failure(Json::array()), "Unexpected GitHub object");
  // user, head and base are checked before number.
  Json both = good;
  // With number missing and base not an object, the message about the object shows which check ran
  // first.
  both.erase("number");
  both["base"] = 1;
  EXPECT_EQ(parse_failure(both), "Unexpected GitHub object");
}

class PullRequestReads : public test::GitHubTest {
 protected:
  void SetUp() override {
    fake.add_repo("Acme/Widgets", 4711);
    fake.add_user_token("person", "octocat", 1);
  }
};

TEST_F(PullRequestReads, GetAndListOpen) {
  fake.add_pull("Acme/Widgets", FakeGitHub::make_pull(7, "head7"));
  Json closed = FakeGitHub::make_pull(8);
  // The fake holds both pull requests. The closed one stays out of the list through state=open in
  // the query.
  closed["state"] = "closed";
  fake.add_pull("Acme/Widgets", closed);
  const Json pull = run(client().get_pull_request(Json{{"name", "Acme/Widgets"}}, 7, "person"));
  EXPECT_EQ(pull["head"]["sha"], "head7");
  EXPECT_EQ(fake.requests()[0].target, "/repos/acme/widgets/pulls/7");
  // A negative number is not checked beforehand; it goes into the path and the server's 404 is the
  // answer.
  EXPECT_EQ(github_error_of(client().get_pull_request(Json("acme/widgets"), -1, "person")).message(),
            "GitHub GET /repos/acme/widgets/pulls/-1 returned 404");

  fake.clear_requests();
  const auto open = run(client().list_open_pull_requests(Json("acme/widgets"), "person"));
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0]["number"], 7);
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].target, "/repos/acme/widgets/pulls?state=open&per_page=100&page=1");
}

TEST_F(PullRequestReads, ListingIsPagedAndFailsWhole) {
  EXPECT_TRUE(run(client().list_open_pull_requests(Json("acme/widgets"), "person")).empty());
  EXPECT_EQ(fake.requests().size(), 1u);
  // Exactly 100 pull requests fill one page, so a second request is needed to learn that nothing
  // follows.
  for (int n = 1; n <= 100; ++n) fake.add_pull("Acme/Widgets", FakeGitHub::make_pull(n));
  fake.clear_requests();
  EXPECT_EQ(run(client().list_open_pull_requests(Json("acme/widgets"), "person")).size(), 100u);
  EXPECT_EQ(fake.requests().size(), 2u);

  // The state is keyed by the lower-case name although the repository was added as "Acme/Widgets".
  // One null sha among 100 fails the whole listing, so callers do not mistake a partial list for a
  // complete one.
  fake.with_state([](test::FakeGitHubState& s) { s.repos["acme/widgets"].pulls[60]["head"]["sha"] = nullptr; });
  EXPECT_EQ(failure_of(client().list_open_pull_requests(Json("acme/widgets"), "person")), "Unexpected GitHub string");
}

TEST_F(PullRequestReads, RepositoryInstallation) {
  EXPECT_EQ(run(client().get_repo_installation("ACME/Widgets")), (Json{{"id", 4711}}));
  EXPECT_EQ(fake.requests()[0].path, "/repos/acme/widgets/installation");
  // An installation id of 0 makes the fake answer 404, as for a repository without the app.
  fake.add_repo("acme/bare", 0);
  EXPECT_EQ(github_error_of(client().get_repo_installation("acme/bare")).status(), 404);
  EXPECT_EQ(failure_of(client().get_repo_installation("acme")), "Expected owner/repository");
  // An id in quotes is not converted, even though its digits are right.
  fake.respond("GET", "/repos/acme/widgets/installation", FakeResponse::json(200, Json{{"id", "4711"}}));
  EXPECT_EQ(failure_of(client().get_repo_installation("acme/widgets")), "Unexpected GitHub integer");
  // Without app settings the call fails with a message of its own instead of a GitHub status.
  GitHubClient none(std::nullopt);
  EXPECT_EQ(failure_of(none.get_repo_installation("acme/widgets")), "Complete GitHub App setup first");
}

}  // namespace
}  // namespace tarv
