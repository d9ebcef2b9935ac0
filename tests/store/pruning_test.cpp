#include <limits>

#include "store/pruning.hpp"
#include "store_fixture.hpp"

namespace tarv::test {
namespace {

class PruningTest : public StoreTest {
 protected:
  void SetUp() override { now_ = 100 * kDayMs; }
  void prune(std::int64_t days) {
    locked([&](Connection& c) { prune_expired_records(c, days); });
  }
  std::string receipts() {
    return locked([](Connection& c) {
      std::string ids;
      auto stmt = c.prepare("SELECT id FROM receipts ORDER BY rowid");
      while (stmt.step()) ids += stmt.column_text(0) + " ";
      return ids;
    });
  }
};

TEST_F(PruningTest, ReceiptsGoAfterTheCutOffOnlyOnceTheirEventIsGone) {
  const std::int64_t cut = now_ - 7 * kDayMs;
  sql(fmt::format(
      "INSERT INTO receipts VALUES('old',{}),('queued',{}),('recent',{}),('at-cut',{}),('before-cut',{});"
      "INSERT INTO events(id,value) VALUES('queued','{{}}')",
      now_ - 8 * kDayMs, now_ - 8 * kDayMs, now_ - 6 * kDayMs, cut, cut - 1));
  prune(7);
  EXPECT_EQ(receipts(), "queued recent at-cut ");
}

TEST_F(PruningTest, FinishedJobsLosePayloadsAfterTheCutOff) {
  const std::int64_t old = now_ - 8 * kDayMs;
  const std::int64_t cut = now_ - 7 * kDayMs;
  struct Case {
    std::string job;
    std::string after;  // "" when unchanged
  };
  const std::vector<Case> cases = {
      {fmt::format(R"({{"id":"c","key":"o/r#1","repo":"o/r","number":1,"state":"completed","report":{{"a":1}},"x":1,"patch":{{}},)"
                   R"("updatedAt":{},"settings":{{}}}})",
                   old),
       fmt::format(R"({{"id":"c","key":"o/r#1","repo":"o/r","number":1,"state":"completed","settings":{{}},"x":1,"updatedAt":{}}})", old)},
      {fmt::format(R"({{"id":"s","key":"o/r#1","repo":"o/r","number":1,"state":"superseded","report":1,"updatedAt":{}}})", cut - 1),
       fmt::format(R"({{"id":"s","key":"o/r#1","repo":"o/r","number":1,"state":"superseded","updatedAt":{}}})", cut - 1)},
      {fmt::format(R"({{"id":"p","key":"o/r#1","repo":"o/r","number":1,"state":"paused","report":1,"patch":2,"updatedAt":{}}})", old), ""},
      {fmt::format(R"({{"id":"y","key":"o/r#1","repo":"o/r","number":1,"state":"cancelled","report":1,"updatedAt":{}}})", now_ - kDayMs), ""},
      {fmt::format(R"({{"id":"k","key":"o/r#1","repo":"o/r","number":1,"state":"cancelled","report":1,"updatedAt":{}}})", cut), ""},
      {fmt::format(R"({{"id":"f","key":"o/r#1","repo":"o/r","number":1,"state":"completed","report":1,"updatedAt":{}.5}})", old), ""},
      {fmt::format(R"({{"id":"t","key":"o/r#1","repo":"o/r","number":1,"state":"completed","report":1,"updatedAt":"{}"}})", old), ""},
      {R"({"id":"m","key":"o/r#1","repo":"o/r","number":1,"state":"completed","report":1})", ""},
      {fmt::format(R"({{"id":"n","key":"o/r#1","repo":"o/r","number":1,"state":"completed","updatedAt":{}}})", old), ""},
  };
  for (const auto& c : cases) put_job(Json::parse(c.job));
  prune(7);
  for (const auto& c : cases) {
    Json before = Json::parse(c.job);
    EXPECT_EQ(compact_json(job(before["id"].get<std::string>())), c.after.empty() ? compact_json(before) : c.after)
        << c.job;
  }
  const std::string once = dump();
  prune(7);
  EXPECT_EQ(dump(), once);
}

// A pass goes in batches that each commit: one whose write fails changes
// nothing, those before it stay done, and the next pass prunes the rest. The
// cursor passes every job it looked at once, jobs of one time split across
// batches included, and a job is found by its row, whatever its `id`.
TEST_F(PruningTest, APassInBatchesPrunesEachDueJobOnceAndKeepsWhatItsBatchesCommitted) {
  const std::int64_t old = now_ - 8 * kDayMs;
  auto completed = [&](const char* id, std::int64_t at) {
    put_job(Json{{"id", id}, {"repo", "o/r"}, {"number", 1}, {"key", "o/r#1"}, {"state", "completed"}, {"report", 1},
                 {"patch", 2}, {"updatedAt", at}});
  };
  completed("a", old);
  completed("b", old);
  for (const char* id : {"p", "q"}) put_job(Json{{"id", id}, {"repo", "o/r"}, {"number", 1}, {"key", "o/r#1"}, {"state", "paused"}, {"report", 1},
                 {"updatedAt", old}});
  completed("c", old);
  completed("d", old + 1);
  completed("e", old + 2);
  // A job without its id fails the reader: passed over, never rewritten.
  sql(fmt::format(R"(INSERT INTO records VALUES('jobs','n','{{"state":"cancelled","report":1,"updatedAt":{}}}'))", old));
  for (int n = 0; n < 3; ++n) sql(fmt::format("INSERT INTO receipts VALUES('r{}',{})", n, old));
  auto pruned = [&] {
    return locked([](Connection& c) {
      std::string ids;
      auto stmt = c.prepare("SELECT id FROM records WHERE kind='jobs' AND json_type(value,'$.report') IS NULL "
                            "AND json_type(value,'$.patch') IS NULL ORDER BY id");
      while (stmt.step()) ids += stmt.column_text(0);
      return ids;
    });
  };

  // A pass in batches of two; how many it took (a cursor that came back to a
  // job would never end: cut at 50).
  auto run_pass = [&] {
    return locked([](Connection& c) {
      PruningCursor cursor = start_pruning(c, 7);
      int count = 1;
      while (prune_expired_batch(c, cursor, 2) && count < 50) ++count;
      return count;
    });
  };

  // The write of "d" fails: its batch ("d", "e") is undone.
  sql("CREATE TRIGGER fault BEFORE UPDATE ON records WHEN old.id='d' BEGIN SELECT RAISE(ABORT,'forced'); END");
  EXPECT_EQ(error_of([&] { run_pass(); }), "forced");
  EXPECT_EQ(receipts(), "");
  EXPECT_EQ(pruned(), "abc");
  sql("DROP TRIGGER fault");

  const std::string untouched = job("p").dump();
  const int batches = run_pass();
  EXPECT_EQ(pruned(), "abcde");
  EXPECT_EQ(job("p").dump(), untouched);
  // The empty window of receipts, the jobs the index still holds ("p" and
  // "q", then "d" and "e"), then nothing.
  EXPECT_EQ(batches, 4);
}

TEST_F(PruningTest, CutOffSaturatesAtTheEndsOfTheRange) {
  constexpr auto lowest = std::numeric_limits<std::int64_t>::min();
  constexpr auto highest = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t days;
    const char* updated_at;
    bool pruned;
  };
  for (auto c : {Case{0, "8639999999", true}, Case{0, "8640000000", false},
                 Case{lowest, "9223372036854775806", true}, Case{lowest, "18446744073709551615", false},
                 Case{highest, "-9223372036854775807", false}, Case{-1, "8640000001", true}}) {
    sql("DELETE FROM records");
    put_job(Json::parse(fmt::format(R"({{"id":"j","key":"o/r#1","repo":"o/r","number":1,"state":"completed","report":1,"updatedAt":{}}})", c.updated_at)));
    prune(c.days);
    EXPECT_EQ(job("j").contains("report"), !c.pruned) << c.days << " " << c.updated_at;
  }
}

}  // namespace
}  // namespace tarv::test
