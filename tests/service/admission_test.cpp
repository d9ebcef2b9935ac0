// Repository policy and the admission of a pull request against the fake GitHub.
#include <gtest/gtest.h>

#include "manual_clock_fixture.hpp"
#include "service/admission.hpp"
#include "store/sqlite.hpp"
#include "util/error.hpp"

namespace tarv {
namespace {

using test::FakeGitHub;

// `state` and `draft` are Json rather than a string and a bool so that a case can pass a value of
// the wrong type, such as the string "true" for the draft flag. The number is fixed at 7.
Json pull(const std::string& login, Json state = "open", Json draft = false) {
  return {{"number", 7}, {"state", state}, {"draft", draft}, {"user", {{"login", login}}},
          {"head", {{"sha", "h"}}}, {"base", {{"sha", "b"}, {"ref", "main"}}}};
}

// Each row goes through both functions. The reason is computed without asking whether the pull
// request is eligible, so an eligible row falls past the specific checks and ends at the general
// "PR is not eligible".
TEST(RepositoryPolicy, EligibilityAndItsReason) {
  const Json everyone = {{"policy", "everyone"}, {"authors", Json::array()}};
  const Json selected = {{"policy", "selected"}, {"authors", {"dev-two"}}};
  // Neither known policy: the cases expect it to be held to the author list just as "selected" is,
  // so an unknown value does not open the repository to everyone.
  const Json odd_policy = {{"policy", "some"}, {"authors", {"dev-two"}}};
  struct Case { Json repo; Json pr; bool eligible; std::string reason; };
  // The state must be exactly "open", so "OPEN" counts as closed, and a draft is the boolean true,
  // so the string "true" does not block. Logins match whole and without regard to ASCII case:
  // "Dev-Two" matches "dev-two", "dev-twos" does not. An author list that is a plain string, or a
  // pull request without a user, authorizes nobody.
  const Case cases[] = {
      {everyone, pull("anyone"), true, "PR is not eligible"},
      {everyone, pull("anyone", "closed"), false, "PR is closed"},
      {everyone, pull("anyone", "OPEN"), false, "PR is closed"},
      {everyone, pull("anyone", "open", true), false, "PR is a draft"},
      {everyone, pull("anyone", "open", "true"), true, "PR is not eligible"},
      {selected, pull("Dev-Two"), true, "PR is not eligible"},
      {selected, pull("dev-twos"), false, "PR author is not authorized"},
      {odd_policy, pull("DEV-TWO"), true, "PR is not eligible"},
      {{{"policy", "selected"}, {"authors", Json::array()}}, pull("dev-two"), false, "PR author is not authorized"},
      {{{"policy", "selected"}, {"authors", "dev-two"}}, pull("dev-two"), false, "PR author is not authorized"},
      {selected, {{"state", "open"}}, false, "PR author is not authorized"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pull_request_eligible(c.repo, c.pr), c.eligible) << c.repo.dump() << c.pr.dump();
    EXPECT_EQ(ineligibility_reason(c.repo, &c.pr), c.reason) << c.repo.dump() << c.pr.dump();
  }
  // A null pointer stands for having no pull request at all and gives the same reason as a closed
  // one.
  EXPECT_EQ(ineligibility_reason(everyone, nullptr), "PR is closed");
}

TEST(RepositoryPolicy, LoginsAndRequesters) {
  EXPECT_TRUE(list_contains_login({"a", "Dev-One"}, "dev-ONE"));
  // Entries are compared as stored: the trailing space is not trimmed.
  EXPECT_FALSE(list_contains_login({"dev-one "}, "dev-one"));
  // The two strings are the UTF-8 forms of an upper and a lower case accented e. Their last bytes,
  // C9-style letters aside, lie outside ASCII and must not be folded.
  EXPECT_FALSE(list_contains_login({"d\xC3\x89v"}, "d\xC3\xA9v")) << "only ASCII letters fold";
  EXPECT_FALSE(list_contains_login("dev-one", "dev-one"));
  // A number in the list is not turned into text, so 1 does not match "1", and a null entry is
  // passed over without an error.
  EXPECT_FALSE(list_contains_login({1, nullptr}, "1"));
  // The presence of `requesters` decides, not its content: an empty array or a null is returned as
  // it stands, and `authors` is the fallback when the member is missing. With neither member the
  // result is null.
  EXPECT_EQ(allowed_requesters({{"requesters", Json::array()}, {"authors", {"a"}}}), Json::array());
  EXPECT_EQ(allowed_requesters({{"requesters", nullptr}, {"authors", {"a"}}}), Json());
  EXPECT_EQ(allowed_requesters({{"authors", {"a"}}}), Json({"a"}));
  EXPECT_EQ(allowed_requesters(Json::object()), Json());
}

// Runs admission for pull request 7 by Dev-One, which the fake GitHub holds from construction. A
// test enrolls acme/widget first, then calls admit() and looks at the answer, the stored jobs and
// the repository record.
class AdmissionTest : public test::ManualClockTest {
 protected:
  AdmissionTest() { github_.add_pull("acme/widget", FakeGitHub::make_pull(7, "1111111111111111111111111111111111111111", "main", "Dev-One")); }

  // The record is read from the store again on each call, so a second request sees what the first
  // one changed in it.
  Json admit(Json request, std::int64_t number = 7) {
    return test::run_async(admit_pr_request(state_, repo(), std::move(request), number));
  }

  // The result is dereferenced without a check, so the repository must be enrolled when this runs.
  Json repo() {
    return *with_store([](Connection& c) { return select_record(c, kReposKind, "acme/widget"); });
  }
};

TEST_F(AdmissionTest, NumbersBelowOneAreRefusedBeforeGitHub) {
  enroll("acme/widget", 7);
  for (std::int64_t number : {0, -5}) {
    try {
      test::run_async(admit_pr_request(state_, repo(), Json::object(), number));
      // Reached when no error was thrown, which fails the test for that number.
      ADD_FAILURE() << number;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "Invalid pull request number");
    }
  }
  // Shows that the number is checked before the pull request is looked up.
  EXPECT_TRUE(github_.requests().empty());
}

TEST_F(AdmissionTest, RequestersWinEvenWhenEmpty) {
  struct Case { Json repo; Json requester; bool admitted; };
  // A discarded value marks the row whose request has no `requester` member. Null or an empty
  // string could not serve, as those are values a request might carry.
  const Json none(Json::value_t::discarded);
  // When `requesters` exists it replaces `authors`, so the empty list refuses Dev-One although
  // `authors` names that login. The last three rows are admitted against a list holding just
  // "lead": a requester that is empty, not a string or missing is not compared with the list.
  const Case cases[] = {
      {{{"requesters", {"dev-one"}}}, "Dev-One", true},
      {{{"requesters", Json::array()}, {"authors", {"dev-one"}}}, "Dev-One", false},
      {{{"authors", {"dev-one"}}}, "Dev-One", true},
      {{{"requesters", {"lead"}}}, "", true},
      {{{"requesters", {"lead"}}}, 5, true},
      {{{"requesters", {"lead"}}}, none, true},
  };
  for (const auto& c : cases) {
    // Clears jobs as well as the repository, so a job queued by an earlier row cannot upset the
    // check for no jobs below.
    with_store([](Connection& connection) { connection.execute("DELETE FROM records"); });
    enroll("acme/widget", 7, c.repo);
    Json request = {{"manual", true}};
    if (!c.requester.is_discarded()) request["requester"] = c.requester;
    const Json answer = admit(request);
    if (c.admitted) {
      EXPECT_EQ(answer["state"], "queued") << c.repo.dump() << " " << c.requester.dump();
    } else {
      EXPECT_EQ(answer, Json({{"skipped", "Requester is no longer authorized"}})) << c.repo.dump();
      EXPECT_TRUE(jobs().empty());
    }
  }
}

TEST_F(AdmissionTest, AnIneligiblePullRequestCancelsItsUnfinishedJobs) {
  enroll("acme/widget", 7, {{"policy", "selected"}, {"authors", {"someone"}}});
  with_store([](Connection& connection) {
    // The key is built from the number, so the default gives "acme/widget#7" and the job made with
    // 8 belongs to another pull request.
    auto job = [](const std::string& id, const std::string& state, Json number = 7) {
      return Json{{"id", id}, {"key", "acme/widget#" + number.dump()}, {"repo", "acme/widget"}, {"number", number},
                  {"state", state}};
    };
    put_record(connection, kJobsKind, "q", job("q", "queued"));
    put_record(connection, kJobsKind, "r", job("r", "reviewing"));
    put_record(connection, kJobsKind, "c", job("c", "completed"));
    put_record(connection, kJobsKind, "other", job("other", "queued", 8));
  });
  // The caller gets the general text, while the cancelled jobs below carry the specific reason.
  EXPECT_EQ(admit({{"event", true}}), Json({{"skipped", "PR is not eligible"}}));
  std::map<std::string, Json> by_id;
  // Indexed by id so that the checks do not depend on the order in which jobs are returned.
  for (Json& job : jobs()) by_id[json_str_field(job, "id")] = job;
  for (const char* id : {"q", "r"}) {
    EXPECT_EQ(by_id[id]["state"], "cancelled") << id;
    EXPECT_EQ(by_id[id]["reason"], "PR author is not authorized") << id;
  }
  EXPECT_EQ(by_id["c"]["state"], "completed");
  EXPECT_EQ(by_id["other"]["state"], "queued");
  EXPECT_EQ(json_find(repo(), "excluded"), nullptr) << "a refused request leaves the backlog alone";
}

TEST_F(AdmissionTest, TheBacklogAtEnrollment) {
  // A null `answer_skipped` means the request must be queued. A discarded `excluded_after` means
  // the record must have no `excluded` member, which differs from an empty list.
  struct Case { Json excluded; Json request; Json answer_skipped; Json excluded_after; };
  const Json absent(Json::value_t::discarded);
  // With 7 in the list a plain request is skipped and the list stays, while an event or manual
  // request is queued and takes 7 out: {7, 9} becomes {9}, and {7, 7} becomes empty because both
  // copies go. 7.5 and "7" are not the number 7, so they stay. Without a list, an event writes an
  // empty one and a plain request writes nothing.
  const Case cases[] = {
      {{7, 9}, Json::object(), "Initial backlog excluded", {7, 9}},
      {{7, 9}, {{"event", true}}, nullptr, {9}},
      {{7, 7}, {{"manual", true}}, nullptr, Json::array()},
      {{7.5, "7", 9}, {{"event", true}}, nullptr, {7.5, "7", 9}},
      {absent, {{"event", true}}, nullptr, Json::array()},
      {absent, Json::object(), nullptr, absent},
  };
  for (const auto& c : cases) {
    with_store([](Connection& connection) { connection.execute("DELETE FROM records"); });
    enroll("acme/widget", 7, c.excluded.is_discarded() ? Json::object() : Json{{"excluded", c.excluded}});
    const Json answer = admit(c.request);
    if (c.answer_skipped.is_null()) {
      EXPECT_EQ(answer["state"], "queued") << c.excluded.dump() << c.request.dump();
    } else {
      EXPECT_EQ(answer, Json({{"skipped", c.answer_skipped}}));
      EXPECT_TRUE(jobs().empty());
    }
    const Json record = repo();
    if (c.excluded_after.is_discarded()) {
      EXPECT_EQ(json_find(record, "excluded"), nullptr);
    } else {
      EXPECT_EQ(record["excluded"], c.excluded_after) << c.excluded.dump() << c.request.dump();
      // A member that was missing is appended at the end.
      EXPECT_EQ((--record.end()).key(), "excluded");
    }
  }
}

TEST_F(AdmissionTest, RepeatsKeepTheJobAndRestartsReplaceIt) {
  enroll("acme/widget", 7);
  const Json first = admit({{"event", true}, {"trigger", "Pull request opened"}});
  // A second event for an unchanged pull request returns the existing job instead of adding one.
  EXPECT_EQ(admit({{"event", true}})["id"], first["id"]);
  const Json restarted = admit({{"restart", true}, {"manual", true}});
  EXPECT_NE(restarted["id"], first["id"]);
  EXPECT_EQ(restarted["priority"], 2);
  auto all = jobs();
  // An assertion that ends the test, since the next line indexes the list.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["state"], "superseded");
  // A repository that vanished in the meantime.
  const Json record = repo();
  // The record was read before this deletion and is passed directly, because repo() would
  // dereference an empty result afterwards. Admission has to notice the loss from the store, not
  // from the record it was handed.
  with_store([](Connection& connection) { connection.execute("DELETE FROM records WHERE kind='repos'"); });
  try {
    test::run_async(admit_pr_request(state_, record, {{"event", true}}, 7));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Repository is not enrolled");
  }
}

}  // namespace
}  // namespace tarv
