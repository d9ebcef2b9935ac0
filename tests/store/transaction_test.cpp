/*
 * Makes one write inside each of four store operations fail by means of a SQLite trigger, and
 * checks that nothing the operation did remains. Each round resets the tables, seeds a job and a
 * receipt, installs the trigger, and compares dumps taken before and after the operation runs
 * through locked().
 */
#include "store/event_queue.hpp"
#include "store/job_lease.hpp"
#include "store/job_upsert.hpp"
#include "store_fixture.hpp"

namespace tarv::test {
namespace {

// A failure forced part-way through each transaction leaves every table as it
// was, and the connection usable.
TEST_F(StoreTest, ForcedFailureInsideATransactionChangesNothing) {
  const Json repo = {{"name", "o/r"}, {"worker", "w"}};
  // The head "new" differs from the seeded job's "old", which gives the upsert a job to supersede
  // before its insert fails.
  const Json moved_pr = Json::parse(R"({"number":1,"head":{"sha":"new"},"base":{"ref":"main"}})");
  struct Case {
    const char* name;
    const char* fault;  // SQL run before the operation
    std::function<void(Connection&)> operation;
    const char* error;
  };
  // RAISE(ABORT) undoes only the failing statement and leaves the transaction open, so equal dumps
  // need a rollback of the earlier writes too.
  const std::vector<Case> cases = {
      {"event insert after the receipt",
       "CREATE TRIGGER fault BEFORE INSERT ON events BEGIN SELECT RAISE(ABORT,'forced'); END",
       [](Connection& c) { record_delivery(c, "d2", Json::object()); }, "forced"},
      {"new job after the old one was superseded",
       "CREATE TRIGGER fault BEFORE INSERT ON records BEGIN SELECT RAISE(ABORT,'forced'); END",
       [&](Connection& c) { upsert_pr_job(c, repo, moved_pr, Json::object()); }, "forced"},
      {"claim's write", "CREATE TRIGGER fault BEFORE UPDATE ON records BEGIN SELECT RAISE(ABORT,'forced'); END",
       [](Connection& c) { claim_next_job(c, "w", {}, {}); }, "forced"},
      {"leased update's write",
       "CREATE TRIGGER fault BEFORE UPDATE ON records BEGIN SELECT RAISE(ABORT,'forced'); END",
       [](Connection& c) { update_leased_job(c, "j", Json::object(), std::nullopt); }, "forced"},
  };
  for (const auto& c : cases) {
    // The previous trigger goes first: left in place, it could abort the seeding, and its name
    // would be taken.
    sql("DROP TRIGGER IF EXISTS fault; DELETE FROM records; DELETE FROM receipts; DELETE FROM events");
    put_job(Json::parse(R"({"id":"j","key":"o/r#1","repo":"o/r","number":1,"head":"old","target":"main","worker":"w",)"
                        R"("state":"queued","updatedAt":0})"));
    sql("INSERT INTO receipts VALUES('d1',0)");
    sql(c.fault);
    const std::string before = dump();
    EXPECT_THAT(error_of([&] { locked(c.operation); }), ::testing::HasSubstr(c.error)) << c.name;
    EXPECT_EQ(dump(), before) << c.name;
    // Equal dumps alone would not reveal a transaction left open.
    EXPECT_FALSE(locked([](Connection& conn) { return conn.in_transaction(); })) << c.name;
  }
}

}  // namespace
}  // namespace tarv::test
