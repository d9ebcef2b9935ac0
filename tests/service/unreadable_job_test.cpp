// Job rows that SQLite holds but the JSON reader refuses: every reader of the
// service passes over them beside a readable job, one notice names each, and
// the row stays as it was.
#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "config/initial_config.hpp"
#include "manual_clock_fixture.hpp"
#include "service/admin_api.hpp"
#include "service/admission.hpp"
#include "service/event_processing.hpp"
#include "service/queue_control.hpp"
#include "service/service_runtime.hpp"
#include "service/status_comments.hpp"
#include "service/status_document.hpp"
#include "service/worker_api.hpp"

namespace tarv {
namespace {

using test::FakeGitHub;

const std::string kUnreadableNotice =
    "Unreadable jobs record passed over, kept in the store for the operator: bad (key acme/widget#1)\n";

// Members that SQLite reads and the JSON reader refuses.
struct UnreadablePart {
  const char* name;
  std::string members;
};

std::vector<UnreadablePart> unreadable_parts() {
  return {{"lone surrogate", R"("head":"\ud800")"},
          {"not UTF-8", "\"head\":\"\xff\""},
          {"too deep", "\"deep\":" + std::string(200, '[') + std::string(200, ']')}};
}

class UnreadableJobTest : public test::ManualClockTest {
 protected:
  UnreadableJobTest() {
    Json config = initial_config(home_.path());
    config["app"] = github_.app_block();
    config["app"]["slug"] = "tarv-test";
    config["worker"]["id"] = "local";
    config["worker"]["concurrency"] = 1;
    config["retentionDays"] = 7;
    state_->config = config;
    for (int number : {1, 2}) github_.add_pull("acme/widget", FakeGitHub::make_pull(number));
  }

  // A fresh store holding the unreadable job "bad" of acme/widget#1 (before
  // any other in the lease's order) and the readable job "good", by default
  // of acme/widget#2, in stored order.
  void fill(const std::string& bad_state, const std::string& part, const Json& good_members,
            const std::string& bad_report = R"({"summary":"s"})") {
    state_->store = open_store(home_.path() / fmt::format("store-{}.sqlite", ++stores_), state_->clock);
    enroll("acme/widget", 7);
    with_store([](Connection& c) { put_record(c, kWorkersKind, "local", Json{{"id", "local"}, {kWorkerTokenDigestMember, "digest"}}); });
    bad_value_ = fmt::format(
        R"({{"id":"bad","key":"acme/widget#1","repo":"acme/widget","number":1,"target":"main","worker":"local",)"
        R"("state":"{}","priority":2,"nextAt":0,"autoRecover":true,"session":"s","report":{},"updatedAt":1,{}}})",
        bad_state, bad_report, part);
    Json good = {{"id", "good"},    {"key", "acme/widget#2"}, {"repo", "acme/widget"}, {"number", 2},
                 {"head", FakeGitHub::make_pull(2)["head"]["sha"]},          {"target", "main"},
                 {"worker", "local"}, {"priority", 1},          {"nextAt", 0},         {"updatedAt", kStart}};
    for (auto it = good_members.begin(); it != good_members.end(); ++it) good[it.key()] = it.value();
    with_store([&](Connection& connection) {
      connection.execute("INSERT INTO records VALUES('jobs','bad',?)", bad_value_);
      put_record(connection, kJobsKind, "good", good);
    });
  }

  Json good() {
    return with_store([](Connection& c) { return select_record(c, kJobsKind, "good"); }).value_or(Json());
  }

  std::string bad_row() {
    return with_store([](Connection& connection) {
      auto stmt = connection.prepare("SELECT value FROM records WHERE kind='jobs' AND id='bad'");
      return stmt.step() ? stmt.column_text(0) : std::string();
    });
  }

  static std::vector<std::string> ids_of(const Json& jobs) {
    std::vector<std::string> ids;
    for (const Json& job : jobs) ids.push_back(json_str_field(job, "id"));
    return ids;
  }

  int stores_ = 0;
  std::string bad_value_;
};

// Each reader once per unreadable part: the readable job is handled, the
// only line on standard error is the notice, and the row is unchanged.
TEST_F(UnreadableJobTest, EveryReaderPassesOverTheRowAndKeepsIt) {
  const Json worker = {{"id", "local"}};
  Json answer;
  struct Case {
    const char* reader;
    const char* bad_state;
    Json good;
    std::function<void()> run;
    std::function<void()> check;
  };
  const Case cases[] = {
      {"status document", "queued", {{"state", "queued"}},
       [&] { answer = test::run_async(status_document(state_)); },
       [&] { EXPECT_EQ(ids_of(answer["jobs"]), std::vector<std::string>{"good"}); }},
      {"release", "held", {{"state", "held"}},
       [&] { answer = test::run_async(handle_queue_action(state_, "release", Json::object())); },
       [&] {
         EXPECT_EQ(answer, Json({{"released", 1}}));
         EXPECT_EQ(good()["state"], "queued");
       }},
      {"catch-up", "queued", {{"state", "queued"}},
       [&] { answer = test::run_async(handle_queue_action(state_, "catch-up", {{"repo", "acme/widget"}})); },
       [&] { EXPECT_EQ(answer, Json::parse(R"({"acme/widget":{"queued":1,"held":0}})")); }},
      {"policy scan", "queued", {{"state", "queued"}, {"author", "bob"}},
       [&] {
         test::run_async(handle_admin_action(state_, "config-repo",
                                             {{"repo", "acme/widget"}, {"policy", "selected"},
                                              {"authors", Json::array({"alice"})}, {"requesters", Json::array()}}));
       },
       [&] { EXPECT_EQ(good()["state"], "cancelled"); }},
      {"admission", "queued", {{"state", "queued"}, {"key", "acme/widget#1"}, {"number", 1}},
       [&] {
         Json closed = FakeGitHub::make_pull(1);
         closed["state"] = "closed";
         admit_fetched_pull_request(*state_, Json{{"name", "acme/widget"}}, Json{{"event", true}}, 1, closed);
       },
       [&] { EXPECT_EQ(good()["state"], "cancelled"); }},
      {"lease", "queued", {{"state", "queued"}},
       [&] { answer = lease_next_job(*state_->store, worker, state_->config, {}).value_or(Json()); },
       [&] {
         EXPECT_EQ(answer["id"], "good");
         EXPECT_EQ(good()["state"], "reviewing");
       }},
      {"maintenance", "queued", {{"state", "queued"}},
       [&] { answer = test::run_async(handle_worker_action(state_, worker, "maintenance", Json::object())); },
       [&] {
         // Named as unfinished, so that the worker keeps its files.
         EXPECT_EQ(ids_of(answer["jobs"]), (std::vector<std::string>{"bad", "good"}));
         EXPECT_EQ(answer["jobs"][0], Json::parse(R"({"id":"bad","state":"paused","updatedAt":0,"session":null})"));
       }},
      {"reconciliation", "paused", {{"state", "paused"}, {"autoRecover", true}, {"session", "s"}},
       [&] {
         // Drained: the lease that follows hands out nothing.
         with_store([](Connection& c) { put_record(c, kStateKind, kDrainStateId, true); });
         answer = test::run_async(handle_worker_action(state_, worker, "next", {{"active", Json::array()}}));
       },
       [&] {
         EXPECT_EQ(answer, nullptr);
         EXPECT_EQ(good()["state"], "queued");
       }},
      {"lost workers", "reviewing", {{"state", "reviewing"}, {"updatedAt", 0}},
       [&] { sweep_lost_workers(*state_); },
       [&] { EXPECT_EQ(good()["state"], "paused"); }},
      {"start-up recovery", "reviewing", {{"state", "reviewing"}},
       [&] { recover_interrupted_jobs(*state_->store, false); },
       [&] { EXPECT_EQ(good()["state"], "paused"); }},
      {"status step", "queued", {{"state", "queued"}},
       [&] { test::run_async(update_status_comments(state_)); },
       [&] {
         EXPECT_TRUE(with_store([](Connection& c) { return select_record(c, kStatusKind, "acme/widget#2"); }));
         EXPECT_FALSE(with_store([](Connection& c) { return select_record(c, kStatusKind, "acme/widget#1"); }));
       }},
      {"cleanup", "completed", {{"state", "completed"}, {"report", {{"summary", "s"}}}, {"updatedAt", 1}},
       [&] { answer = test::run_async(handle_queue_action(state_, "cleanup", Json::object())); },
       [&] { EXPECT_FALSE(good().contains("report")); }},
  };
  for (const UnreadablePart& part : unreadable_parts()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}, {}", c.reader, part.name));
      fill(c.bad_state, part.members, c.good);
      answer = Json();
      ::testing::internal::CaptureStderr();
      try {
        c.run();
      } catch (const std::exception& failure) {
        ADD_FAILURE() << failure.what();
      }
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), kUnreadableNotice);
      c.check();
      EXPECT_EQ(bad_row(), bad_value_);
    }
  }
}

// Unreadable only in its report: the readers of summaries list it, and the
// sweeps that write whole jobs leave it as it is.
TEST_F(UnreadableJobTest, ARowUnreadableInItsReportIsListedButNotWritten) {
  fill("reviewing", R"("head":"1")", {{"state", "reviewing"}}, R"({"summary":"\ud800"})");
  ::testing::internal::CaptureStderr();
  recover_interrupted_jobs(*state_->store, false);
  const Json status = test::run_async(status_document(state_));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), kUnreadableNotice);
  EXPECT_EQ(good()["state"], "paused");
  ASSERT_EQ(ids_of(status["jobs"]), (std::vector<std::string>{"bad", "good"}));
  EXPECT_EQ(status["jobs"][0]["state"], "reviewing");
  EXPECT_EQ(bad_row(), bad_value_);
}

// A job value that is not an object is passed over by the reads of records.
TEST_F(UnreadableJobTest, AValueThatIsNoObjectIsPassedOver) {
  for (const char* value : {"[]", R"("queued")", "5", "null"}) {
    SCOPED_TRACE(value);
    fill("queued", R"("head":"1")", {{"state", "queued"}});
    with_store([&](Connection& c) { c.execute("UPDATE records SET value=? WHERE kind='jobs' AND id='bad'", value); });
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ids_of(jobs()), std::vector<std::string>{"good"});
    EXPECT_FALSE(with_store([](Connection& c) { return select_record(c, kJobsKind, "bad"); }));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Unreadable jobs record passed over, kept in the store for the operator: bad\n");
    EXPECT_EQ(bad_row(), value);
  }
}

// A status record that cannot be read stays as it is, and its pull request's
// comment is not written a second time beside the one it names; the other
// pull request's comment is written as usual.
TEST_F(UnreadableJobTest, AStatusRecordThatCannotBeReadIsKeptAndItsCommentLeftAlone) {
  fill("queued", R"("head":"1")", {{"state", "queued"}});
  with_store([](Connection& c) { c.execute("INSERT INTO records VALUES('status','acme/widget#2','{x')"); });
  ::testing::internal::CaptureStderr();
  test::run_async(update_status_comments(state_));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Unreadable status record passed over, kept in the store for the operator: acme/widget#2\n");
  EXPECT_TRUE(github_.requests("POST", "/repos/acme/widget/issues/2/comments").empty());
  EXPECT_EQ(github_.requests("POST", "/repos/acme/widget/issues/1/comments").size(), 1u);
  EXPECT_EQ(with_store([](Connection& connection) {
              auto stmt = connection.prepare("SELECT value FROM records WHERE kind='status' AND id='acme/widget#2'");
              return stmt.step() ? stmt.column_text(0) : std::string();
            }),
            "{x");
}

}  // namespace
}  // namespace tarv
