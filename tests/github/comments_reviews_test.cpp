/*
 * Runs the client's comment, review and app identity calls against a fake GitHub and checks both
 * the JSON handed back and the requests that went out. The fixture seeds one repository, pull
 * request 7 and a user token before each test. Tests then put comments or reviews straight into
 * the fake's state under the lower-case key "acme/widgets", call the client, and read the state or
 * the request log back. Where a failure or a malformed answer is needed, fake.respond scripts one
 * for a single path.
 */
#include "github_fixture.hpp"

namespace tarv {
namespace {

using test::FakeGitHub;
using test::FakeResponse;
using test::failure_of;
using test::github_error_of;
using test::run;

// The user id that the fake reports for the app's bot, as BotIdentity confirms. Comments with this
// id count as the bot's own.
constexpr std::int64_t kBot = 9001;

class Conversation : public test::GitHubTest {
 protected:
  void SetUp() override {
    fake.add_repo("acme/widgets", 4711);
    fake.add_pull("acme/widgets", FakeGitHub::make_pull(7));
    fake.add_user_token("person", "octocat", 1);
  }
  void set_comments(std::vector<Json> comments) {
    fake.with_state([&](test::FakeGitHubState& s) { s.repos["acme/widgets"].comments[7] = std::move(comments); });
  }
  // Hands back a copy taken inside with_state, so a result kept by a test does not change with
  // later client calls.
  std::vector<Json> comments() {
    return fake.with_state([](test::FakeGitHubState& s) { return s.repos["acme/widgets"].comments[7]; });
  }
  // A null user_id gives "user": null, not a user object holding a null id; the two are different
  // inputs for the client.
  static Json comment(std::int64_t id, Json user_id, const std::string& body) {
    return Json{{"id", id}, {"body", body}, {"user", user_id.is_null() ? Json() : Json{{"id", user_id}}}};
  }
  // With known empty or 0 the client searches the comments for its own; any other value is patched
  // directly by id.
  Json upsert(const std::string& body, std::optional<std::uint64_t> known) {
    return run(client().upsert_status_comment(Json("acme/widgets"), 7, "person", body, kBot, known));
  }
  const Json repo{{"name", "acme/widgets"}};
};

TEST_F(Conversation, CommentsAreReduced) {
  set_comments({Json{{"id", 1}, {"user", {{"login", "x"}, {"id", 42.0}}}},
                Json{{"id", 2}, {"body", "hi"}, {"user", nullptr}, {"extra", true}}});
  const auto listed = run(client().list_issue_comments(repo, 7, "person"));
  ASSERT_EQ(listed.size(), 2u);
  // The missing body becomes "", login is dropped and 42.0 turns into the integer 42. Comparing
  // the compact text also pins the order of the members.
  EXPECT_EQ(compact_json(listed[0]), R"({"id":1,"body":"","user":{"id":42}})");
  EXPECT_EQ(compact_json(listed[1]), R"({"id":2,"body":"hi","user":null})");
  EXPECT_EQ(fake.requests()[0].target, "/repos/acme/widgets/issues/7/comments?per_page=100&page=1");

  struct Case {
    Json item;
    const char* failure;
  };
  // A comment may lack its body, as above, but a null body is refused. 9007199254740992 is 2^53,
  // one more than the largest integer accepted. A missing user differs from a null one and fails.
  const Case cases[] = {
      {Json{{"id", 3}, {"body", nullptr}, {"user", nullptr}}, "Unexpected GitHub string"},
      {Json{{"id", 9007199254740992}, {"user", nullptr}}, "Unexpected GitHub integer"},
      {Json{{"id", 3}, {"body", "x"}}, "Unexpected GitHub object"},
      {Json{{"id", 3}, {"user", "octocat"}}, "Unexpected GitHub object"},
      {Json("comment"), "Unexpected GitHub object"},
  };
  for (const auto& c : cases) {
    // The valid comment in front shows that one bad item fails the whole listing instead of being
    // skipped.
    set_comments({comment(1, kBot, "fine"), c.item});
    EXPECT_EQ(failure_of(client().list_issue_comments(repo, 7, "person")), c.failure) << c.item.dump();
  }
}

TEST_F(Conversation, ReviewsAreReduced) {
  fake.with_state([](test::FakeGitHubState& s) {
    // Review 5 has a null body, which reads as "". Review 6 has no state, which goes unnoticed
    // because state is not kept.
    s.repos["acme/widgets"].reviews[7] = {
        Json{{"id", 5}, {"body", nullptr}, {"user", nullptr}, {"html_url", "u5"}, {"state", "COMMENTED"}},
        Json{{"id", 6}, {"body", "b"}, {"user", {{"id", kBot}}}, {"html_url", "u6"}}};
  });
  const auto listed = run(client().list_pull_reviews(repo, 7, "person"));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(compact_json(listed[0]), R"({"id":5,"body":"","user":null,"html_url":"u5"})");
  EXPECT_EQ(compact_json(listed[1]), R"({"id":6,"body":"b","user":{"id":9001},"html_url":"u6"})");

  struct Case {
    Json item;
    const char* failure;
  };
  // The rule for the body is the reverse of the one for comments: here null is accepted and a
  // missing body is refused.
  const Case cases[] = {
      {Json{{"id", 5}, {"user", nullptr}, {"html_url", "u"}}, "Unexpected GitHub string"},
      {Json{{"id", 5}, {"body", ""}, {"html_url", "u"}}, "Unexpected GitHub object"},
      {Json{{"id", 5}, {"body", 1}, {"user", nullptr}, {"html_url", "u"}}, "Unexpected GitHub string"},
      {Json{{"id", 5}, {"body", ""}, {"user", nullptr}}, "Unexpected GitHub string"},
  };
  for (const auto& c : cases) {
    fake.with_state([&](test::FakeGitHubState& s) { s.repos["acme/widgets"].reviews[7] = {c.item}; });
    EXPECT_EQ(failure_of(client().list_pull_reviews(repo, 7, "person")), c.failure) << c.item.dump();
  }
}

TEST_F(Conversation, StatusCommentUpdatesTheFirstOfTheBot) {
  const std::string marker(kStatusCommentMarker);
  // Comment 15 is the first match. 10 and 14 carry the marker but not the bot's id, 11 has no
  // marker, 12 has a space before it, and 13 opens with text that does not count as the marker. 16
  // would match too but comes later.
  set_comments({comment(10, 1, marker + " someone else"), comment(11, kBot, "no marker"),
                comment(12, kBot, " " + marker), comment(13, kBot, "<!-- TARV-status:v1 -->"),
                comment(14, nullptr, marker), comment(15, kBot, marker), comment(16, kBot, marker + " later")});
  EXPECT_EQ(upsert(marker + " new", std::nullopt), (Json{{"id", 15}}));
  const auto stored = comments();
  // Index 5 is comment 15, changed in place. Index 6 is comment 16, which must keep its text
  // although it also qualifies.
  EXPECT_EQ(stored[5]["body"], marker + " new");
  EXPECT_EQ(stored[6]["body"], marker + " later");
  EXPECT_EQ(fake.requests("PATCH", "/repos/acme/widgets/issues/comments/15").at(0).body,
            compact_json(Json{{"body", marker + " new"}}));
  EXPECT_TRUE(fake.requests("POST", "/repos/acme/widgets/issues/7/comments").empty());
}

TEST_F(Conversation, StatusCommentIsCreatedWhenMissingOrDeleted) {
  set_comments({comment(10, 1, std::string(kStatusCommentMarker))});
  const Json created = upsert("first", 0);  // 0 counts as unknown: search, none found
  EXPECT_EQ(comments().size(), 2u);
  EXPECT_EQ(created["id"], comments()[1]["id"]);

  // A known id is trusted without a search; once deleted (404) a new one is made.
  fake.clear_requests();
  // Comment 10 was written by user 1, so the direct path applies whoever the author is.
  EXPECT_EQ(upsert("second", 10), (Json{{"id", 10}}));
  EXPECT_TRUE(fake.requests("GET", "/repos/acme/widgets/issues/7/comments").empty());
  const Json replaced = upsert("third", 999);
  EXPECT_EQ(comments().back()["body"], "third");
  EXPECT_EQ(replaced["id"], comments().back()["id"]);
  // The single PATCH shows that 999 was tried first and that its 404 led to the new comment.
  EXPECT_EQ(fake.requests("PATCH", "/repos/acme/widgets/issues/comments/999").size(), 1u);
}

TEST_F(Conversation, StatusCommentFailuresPassUp) {
  // Unlike a 404, a 403 does not mean that the comment is gone, so it must not lead to a new one.
  fake.respond("PATCH", "/repos/acme/widgets/issues/comments/10", FakeResponse::json(403, Json::object()));
  const GitHubError refused =
      github_error_of(client().upsert_status_comment(repo, 7, "person", "x", kBot, std::uint64_t{10}));
  EXPECT_EQ(refused.status(), 403);
  EXPECT_TRUE(fake.requests("POST", "/repos/acme/widgets/issues/7/comments").empty());
  // A search that fails is not a search that found nothing. Treating it so would post a second
  // status comment.
  fake.respond("GET", "/repos/acme/widgets/issues/7/comments", FakeResponse::json(500, Json::object()));
  EXPECT_EQ(github_error_of(client().upsert_status_comment(repo, 7, "person", "x", kBot, std::nullopt)).status(),
            500);
  EXPECT_TRUE(comments().empty());
}

TEST_F(Conversation, ReviewIsPostedAsComment) {
  const Json made = run(client().create_review(repo, 7, "person", "Body", "abc123", Json::array()));
  const auto posted = fake.requests("POST", "/repos/acme/widgets/pulls/7/reviews");
  ASSERT_EQ(posted.size(), 1u);
  // The comments array is sent even when empty.
  EXPECT_EQ(posted[0].body, R"({"commit_id":"abc123","event":"COMMENT","body":"Body","comments":[]})");
  ASSERT_EQ(made.size(), 2u);
  EXPECT_TRUE(made["id"].is_number_integer());
  // Alphabetical order would put html_url first, so this checks that id was inserted first and
  // that the order is kept.
  EXPECT_EQ(made.begin().key(), "id");
  EXPECT_NE(made["html_url"].get<std::string>().find("#pullrequestreview-"), std::string::npos);

  const Json inline_comments = Json::array({Json{{"path", "a.cc"}, {"line", 3}, {"side", "RIGHT"}, {"body", "x"}}});
  run(client().create_review(repo, 7, "person", "B", "abc", inline_comments));
  // Index 1, since the log still holds the post from the first call.
  EXPECT_EQ(Json::parse(fake.requests("POST", "/repos/acme/widgets/pulls/7/reviews").at(1).body)["comments"],
            inline_comments);

  fake.respond("POST", "/repos/acme/widgets/pulls/7/reviews", FakeResponse::json(200, Json{{"id", 1}}));
  EXPECT_EQ(failure_of(client().create_review(repo, 7, "person", "B", "abc", Json::array())),
            "Unexpected GitHub string");
}

TEST_F(Conversation, BotIdentity) {
  // Two requests are needed: /app, called with authorization, gives the slug, and the public user
  // "<slug>[bot]" gives the id. The brackets are percent-encoded in the path.
  EXPECT_EQ(run(client().fetch_app_identity()), kBot);
  const auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/app");
  EXPECT_TRUE(seen[0].has_header("authorization"));
  EXPECT_EQ(seen[1].path, "/users/tarv-test%5Bbot%5D");
  EXPECT_FALSE(seen[1].has_header("authorization"));

  fake.respond("GET", "/app", FakeResponse::json(200, Json{{"slug", 5}}));
  EXPECT_EQ(failure_of(client().fetch_app_identity()), "Unexpected GitHub string");
  GitHubClient none(std::nullopt);
  EXPECT_EQ(failure_of(none.fetch_app_identity()), "Complete GitHub App setup first");
}

}  // namespace
}  // namespace tarv
