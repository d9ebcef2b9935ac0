#include <algorithm>

#include <fmt/format.h>

#include "store/job_lease.hpp"
#include "store_fixture.hpp"

namespace tarv::test {
namespace {

class JobLeaseTest : public StoreTest {
 protected:
  void SetUp() override { now_ = 1000; }

  std::optional<Json> claim(const std::vector<std::string>& ids = {},
                            const std::vector<std::string>& keys = {}) {
    return locked([&](Connection& c) { return claim_next_job(c, "w", ids, keys); });
  }
  Json update(const std::string& id, const Json& patch, std::optional<std::string> lease) {
    return update_job(store(), id, patch, lease);
  }
};

// A queued job of worker "w" for pull request N of o/r, N the place of its
// one-letter id in the alphabet, with the given members laid over it.
Json job_with(const char* members) {
  Json job = Json::parse(members);
  const int number = job["id"].get<std::string>().at(0) - 'a' + 1;
  Json full = {{"id", job["id"]},  {"key", "o/r#" + std::to_string(number)}, {"repo", "o/r"}, {"number", number},
               {"worker", "w"}, {"state", "queued"}};
  for (auto it = job.begin(); it != job.end(); ++it) full[it.key()] = it.value();
  return full;
}

TEST_F(JobLeaseTest, ClaimTakesTheBestDueJobOfTheWorker) {
  struct Case {
    const char* name;
    std::vector<const char*> jobs;  // stored in this order
    std::vector<std::string> exclude_ids, exclude_keys;
    const char* expected;  // id, or "" for none
  };
  const std::vector<Case> cases = {
      {"priority before age", {R"({"id":"a","priority":1})", R"({"id":"b","priority":2})"}, {}, {}, "b"},
      {"equal priority: first stored", {R"({"id":"a","priority":1})", R"({"id":"b","priority":1})"}, {}, {}, "a"},
      {"no priority ranks as 0", {R"({"id":"a"})", R"({"id":"b","priority":1})"}, {}, {}, "b"},
      {"no priority equals 0", {R"({"id":"a"})", R"({"id":"b","priority":0})"}, {}, {}, "a"},
      {"no priority above -1", {R"({"id":"a","priority":-1})", R"({"id":"b"})"}, {}, {}, "b"},
      {"only queued or retrying",
       {R"({"id":"a","state":"held"})", R"({"id":"b","state":"paused"})", R"({"id":"c","state":"reviewing"})",
        R"({"id":"d","state":"completed"})", R"({"id":"e","state":"publishing"})", R"({"id":"f"})"},
       {}, {}, "f"},
      {"retrying is offered", {R"({"id":"a","state":"cancelled"})", R"({"id":"b","state":"retrying"})"}, {}, {}, "b"},
      {"not before nextAt", {R"({"id":"a","state":"retrying","nextAt":1001,"priority":5})",
                             R"({"id":"b","state":"retrying","nextAt":1000})"}, {}, {}, "b"},
      {"nothing due", {R"({"id":"a","nextAt":1001})"}, {}, {}, ""},
      {"other worker's jobs", {R"({"id":"a","worker":"v","priority":9})", R"({"id":"b","worker":null})",
                               R"({"id":"c"})"}, {}, {}, "c"},
      {"excluded by id", {R"({"id":"a","priority":1})", R"({"id":"b"})"}, {"a"}, {}, "b"},
      {"excluded by key", {R"({"id":"a","priority":1})", R"({"id":"b","key":"o/r#1","number":1})", R"({"id":"c"})"},
       {"x"}, {"o/r#1"}, "c"},
      {"everything excluded", {R"({"id":"a"})", R"({"id":"b"})"}, {"a"}, {"o/r#2"}, ""},
      {"an id no worker takes", {R"({"id":"../../esc","key":"o/r#1","number":1,"priority":9})", R"({"id":"b"})"}, {},
       {}, "b"},
  };
  for (const auto& c : cases) {
    sql("DELETE FROM records");
    for (const char* j : c.jobs) put_job(job_with(j));
    auto claimed = claim(c.exclude_ids, c.exclude_keys);
    EXPECT_EQ(claimed ? claimed->at("id").get<std::string>() : "", c.expected) << c.name;
  }
}

// Rows the reader refuses stay where they are, ahead of the readable jobs in
// the claim's order, so every claim meets them again: it reads each once
// (the SQLite steps grow with their number, not its square) and keeps them.
TEST_F(JobLeaseTest, ClaimReadsEachRefusedRowAheadOnce) {
  constexpr int kRefused = 2000;
  // Each value names a job other than its row's; half before the readable
  // jobs, half after them at a higher priority.
  const auto put_refused = [&](int from, int priority) {
    sql(fmt::format("WITH RECURSIVE n(i) AS (SELECT {0} UNION ALL SELECT i+1 FROM n WHERE i<{1}) "
                    "INSERT INTO records SELECT 'jobs','r'||i,json_object('id','other'||i,'key','o/r#'||i,"
                    "'repo','o/r','number',i,'worker','w','state','queued','priority',{2}) FROM n",
                    from, from + kRefused / 2 - 1, priority));
  };
  put_refused(1, 0);
  put_job(job_with(R"({"id":"g"})"));
  put_job(job_with(R"({"id":"h"})"));
  put_refused(kRefused / 2 + 1, 1);
  const auto refused_rows = [&] {
    return locked([](Connection& c) {
      auto stmt = c.prepare("SELECT count(*), group_concat(rowid||value) FROM records WHERE id GLOB 'r*'");
      stmt.step();
      return std::to_string(stmt.column_int64(0)) + " " + stmt.column_text(1);
    });
  };
  const std::string before = refused_rows();
  const auto steps = [&] { return locked([](Connection& c) { return c.statement_steps(); }); };

  ::testing::internal::CaptureStderr();
  std::int64_t start = steps();
  EXPECT_EQ(claim().value()["id"], "g");
  EXPECT_LT(steps() - start, kRefused * 200);
  const std::string notices = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(notices.begin(), notices.end(), '\n'), kRefused);
  EXPECT_THAT(notices, ::testing::StartsWith("Unreadable jobs record passed over, kept in the store for the "
                                             "operator: r1001 (key o/r#1001)\n"));

  // The next poll: past them again, told of them once per connection.
  ::testing::internal::CaptureStderr();
  start = steps();
  EXPECT_EQ(claim().value()["id"], "h");
  EXPECT_LT(steps() - start, kRefused * 200);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(claim(), std::nullopt);
  EXPECT_EQ(refused_rows(), before);
}

TEST_F(JobLeaseTest, ClaimSetsStateLeaseAndTimesAndKeepsTheFirstStart) {
  put_job(job_with(R"({"id":"a","lease":"old","startedAt":5,"x":1})"));
  Json first = claim().value();
  const std::string lease = first["lease"].get<std::string>();
  EXPECT_THAT(lease, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(compact_json(first), R"({"id":"a","key":"o/r#1","repo":"o/r","number":1,"worker":"w","state":"reviewing","lease":")" +
                                     lease + R"(","startedAt":5,"x":1,"updatedAt":1000})");
  EXPECT_EQ(job("a"), first);

  // A start that is null is replaced in place; a missing one is added.
  put_job(job_with(R"({"id":"b","startedAt":null})"));
  put_job(job_with(R"({"id":"c"})"));
  EXPECT_THAT(compact_json(claim().value()), ::testing::HasSubstr(R"("reviewing","startedAt":1000,"lease")"));
  EXPECT_THAT(compact_json(claim().value()), ::testing::EndsWith(R"("startedAt":1000,"updatedAt":1000})"));

  // Put back by the service and claimed again: a new lease, the first start
  // kept, and the earlier holder has lost the job.
  now_ = 2000;
  update("a", {{"state", "queued"}}, std::nullopt);
  Json second = claim({"b", "c"}).value();
  EXPECT_NE(second["lease"], first["lease"]);
  EXPECT_EQ(second["startedAt"], 5);
  EXPECT_EQ(second["updatedAt"], 2000);
  const std::string before = dump();
  EXPECT_EQ(error_of([&] { update("a", {{"x", 2}}, lease); }),
            "Review ownership lost");
  EXPECT_EQ(dump(), before);
}

TEST_F(JobLeaseTest, LeasedUpdateChecksOwnershipAndLaysThePatchOver) {
  struct Case {
    const char* name;
    const char* id;
    std::optional<std::string> lease;
    const char* patch;
    const char* result;  // the stored job, or the error
  };
  const std::vector<Case> cases = {
      {"owner", "j", "L", R"({"a":2,"b":null,"updatedAt":5})",
       R"({"id":"j","key":"o/r#1","repo":"o/r","number":1,"state":"reviewing","lease":"L","a":2,"b":null,"updatedAt":1000})"},
      {"service change, any state", "q", std::nullopt, R"({"state":"paused"})",
       R"({"id":"q","key":"o/r#2","repo":"o/r","number":2,"state":"paused","lease":"L","updatedAt":1000})"},
      {"earlier lease", "j", "M", "{}", "Review ownership lost"},
      {"empty lease is still checked", "j", "", "{}", "Review ownership lost"},
      {"job no longer reviewing", "q", "L", "{}", "Review ownership lost"},
      {"missing job", "nope", std::nullopt, "{}", "Review ownership lost"},
      {"patch not an object", "j", "L", "[1]", "Invalid job patch"},
      // Left as it is for the operator; only a lease holder hears of it.
      {"stored job not an object", "arr", std::nullopt, "{}", "null"},
      {"stored job not an object, leased", "arr", "L", "{}", "Review ownership lost"},
  };
  for (const auto& c : cases) {
    sql("DELETE FROM records");
    put_job(Json::parse(R"({"id":"j","key":"o/r#1","repo":"o/r","number":1,"state":"reviewing","lease":"L","a":1})"));
    put_job(Json::parse(R"({"id":"q","key":"o/r#2","repo":"o/r","number":2,"state":"queued","lease":"L"})"));
    sql("INSERT INTO records VALUES('jobs','arr','[1]')");
    const std::string before = dump();
    ::testing::internal::CaptureStderr();
    std::string error = error_of([&] {
      Json updated = update(c.id, Json::parse(c.patch), c.lease);
      EXPECT_EQ(compact_json(updated), c.result) << c.name;
      if (updated.is_null()) {
        EXPECT_EQ(dump(), before) << c.name;
      } else {
        EXPECT_EQ(job(c.id), updated) << c.name;
      }
    });
    ::testing::internal::GetCapturedStderr();
    if (!error.empty()) {
      EXPECT_EQ(error, c.result) << c.name;
      EXPECT_EQ(dump(), before) << c.name;
    }
  }
}

}  // namespace
}  // namespace tarv::test
