// The batched reads and passes of the store, walked to their end with every
// batch cut short: by a slice of time that has already ended (each batch then
// does one row, and no more) and by a small limit. Either way the walk gives
// every row once, in its order: a batch cut by its time is not the end, and
// the next one resumes right after the last row done.
#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "store/job_listing.hpp"
#include "store/job_reads.hpp"
#include "store/pruning.hpp"
#include "store/status_marks.hpp"
#include "store_fixture.hpp"
#include "util/job_states.hpp"

namespace tarv::test {
namespace {

// One batch of a walk: adds the ids it gave (or acted on) and says whether
// the walk goes on.
using WalkStep = std::function<bool(Connection&, std::size_t limit, SliceEnd, std::vector<std::string>& ids)>;

struct Walk {
  const char* name;
  std::function<WalkStep()> start;
  std::vector<std::string> order;
  const char* setup_sql = nullptr;  // run on the filled store first
};

using CursorRead = std::function<std::vector<StoredJob>(Connection&, JobReadCursor&, std::size_t, SliceEnd)>;

std::function<WalkStep()> cursor_walk(CursorRead read) {
  return [read] {
    return WalkStep([read, cursor = JobReadCursor{}](Connection& c, std::size_t limit, SliceEnd end,
                                                     std::vector<std::string>& ids) mutable {
      for (const StoredJob& job : read(c, cursor, limit, end)) ids.push_back(json_str_field(job.value, "id"));
      return !cursor.done;
    });
  };
}

// The values of a one-column query, in its order.
std::vector<std::string> column_of(Connection& c, const std::string& query) {
  std::vector<std::string> values;
  auto stmt = c.prepare(query);
  while (stmt.step()) values.push_back(stmt.column_text(0));
  return values;
}

// A walk whose batches act on the store: what a batch did is what `query`
// lists after it and did not before.
std::function<WalkStep()> acting_walk(std::function<bool(Connection&, std::size_t, SliceEnd)> batch,
                                      std::string query) {
  return [batch, query] {
    return WalkStep([batch, query](Connection& c, std::size_t limit, SliceEnd end, std::vector<std::string>& ids) {
      const std::vector<std::string> before = column_of(c, query);
      const bool more = batch(c, limit, end);
      for (const std::string& value : column_of(c, query)) {
        if (std::find(before.begin(), before.end(), value) == before.end()) ids.push_back(value);
      }
      return more;
    });
  };
}

class SlicedWalkTest : public StoreTest {
 protected:
  void SetUp() override { now_ = 100 * kDayMs; }

  // Jobs of two workers over four pull requests, in stored order. Every
  // finished one holds a report and is due for pruning (seven days); the
  // others hold none, so that each job a pruning batch looks at is one it
  // prunes. Several share a time, so that a walk resumes inside one.
  void fill() {
    const std::int64_t t = now_ - 8 * kDayMs;
    const Row rows[] = {
        {"a", "o/r#1", job_state::kQueued, "w", t, t},
        {"b", "o/r#1", job_state::kPaused, "w", t + 1, t},
        {"c", "o/r#2", job_state::kCompleted, "w", t + 5, t},
        {"d", "o/r#1", job_state::kCompleted, "w", t + 5, t - kLongLivedJobMs - 1},
        {"e", "o/r#2", job_state::kRetrying, "w", t + 2, t},
        {"f", "o/r#1", job_state::kCancelled, "w", t + 5, std::nullopt},
        {"g", "o/r#2", job_state::kSuperseded, "w", t + 3, t},
        {"h", "o/s#1", job_state::kQueued, "x", t, t},
        {"i", "o/r#1", job_state::kCompleted, "x", t + 4, t},
        {"j", "o/r#1", job_state::kQueued, "w", t + 6, t},
        {"k", "o/r#3", job_state::kHeld, "w", t, t},
        {"l", "o/r#2", job_state::kCompleted, "w", t + 7, t},
    };
    locked([&](Connection& connection) {
      run_transaction(connection, [&](Connection& c) {
        c.exec("DELETE FROM records");
        for (const Row& row : rows) put_record(c, "jobs", row.id, job_of(row));
      });
    });
  }

 private:
  struct Row {
    const char* id;
    const char* key;
    std::string_view state;
    const char* worker;
    std::int64_t updated;
    std::optional<std::int64_t> created;  // none: counts as long-lived
  };

  static Json job_of(const Row& row) {
    const std::string key = row.key;
    const std::size_t hash = key.find('#');
    Json job = {{"id", row.id},       {"key", key},
                {"repo", key.substr(0, hash)}, {"number", std::stoi(key.substr(hash + 1))},
                {"state", std::string(row.state)}, {"worker", row.worker},
                {"updatedAt", row.updated}};
    if (row.created) job["createdAt"] = *row.created;
    if (is_final_job_state(row.state)) job["report"] = {{"summary", "s"}};
    return job;
  }
};

TEST_F(SlicedWalkTest, EveryBatchedWalkGivesEachRowOnceWhereverItsBatchesAreCut) {
  const std::int64_t t = now_ - 8 * kDayMs;
  std::vector<PassedOverJob> passed;
  const Walk walks[] = {
      {"select_unfinished_jobs of one repository",
       cursor_walk([](Connection& c, JobReadCursor& cursor, std::size_t limit, SliceEnd end) {
         return select_unfinished_jobs(c, "o/r", cursor, limit, end);
       }),
       {"a", "b", "j", "e", "k"}},
      {"select_unfinished_jobs of every repository",
       cursor_walk([](Connection& c, JobReadCursor& cursor, std::size_t limit, SliceEnd end) {
         return select_unfinished_jobs(c, "", cursor, limit, end);
       }),
       {"a", "b", "j", "e", "k", "h"}},
      {"select_key_jobs_in_state",
       cursor_walk([](Connection& c, JobReadCursor& cursor, std::size_t limit, SliceEnd end) {
         return select_key_jobs_in_state(c, "o/r#1", job_state::kCompleted, cursor, limit, end);
       }),
       {"i", "d"}},
      {"select_worker_unfinished_jobs",
       cursor_walk([&](Connection& c, JobReadCursor& cursor, std::size_t limit, SliceEnd end) {
         return select_worker_unfinished_jobs(c, "w", cursor, limit, passed, end);
       }),
       {"a", "b", "e", "j", "k"}},
      {"select_worker_final_jobs in a range of times",
       cursor_walk([&](Connection& c, JobReadCursor& cursor, std::size_t limit, SliceEnd end) {
         return select_worker_final_jobs(c, "w", WorkerFinalRange{.since = t + 3, .until = t + 5}, cursor, limit,
                                         passed, end);
       }),
       {"f", "d", "c", "g"}},
      {"select_worker_final_jobs, the long-lived ones",
       cursor_walk([&](Connection& c, JobReadCursor& cursor, std::size_t limit, SliceEnd end) {
         return select_worker_final_jobs(c, "w", WorkerFinalRange{.long_lived = true}, cursor, limit, passed, end);
       }),
       {"f", "d"}},
      {"select_jobs_not_final",
       cursor_walk([](Connection& c, JobReadCursor& cursor, std::size_t limit, SliceEnd end) {
         return select_jobs_not_final(c, cursor, limit, end);
       }),
       {"a", "b", "e", "h", "j", "k"}},
      {"select_job_summaries_at the newest finished rows",
       [] {
         return WalkStep([rows = std::vector<std::int64_t>(), from = std::size_t{0}, started = false](
                             Connection& c, std::size_t limit, SliceEnd end, std::vector<std::string>& ids) mutable {
           if (!started) rows = select_newest_final_job_rows(c, 10);
           started = true;
           for (const StoredJob& job : select_job_summaries_at(c, rows, from, limit, end)) {
             ids.push_back(json_str_field(job.value, "id"));
           }
           return from < rows.size();
         });
       },
       {"l", "f", "d", "c", "i", "g"}},
      {"mark_upgraded_keys",
       acting_walk([](Connection& c, std::size_t limit, SliceEnd end) { return mark_upgraded_keys(c, limit, end); },
                   "SELECT key FROM status_marks ORDER BY key"),
       {"o/r#1", "o/r#2", "o/r#3", "o/s#1"},
       // As a store that lacked the marks finds itself on open.
       "DELETE FROM status_marks; CREATE TABLE status_marks_upgrade(after TEXT);"
       "INSERT INTO status_marks_upgrade VALUES(NULL)"},
      // The receipts' window comes first (empty here), then the jobs.
      {"prune_expired_batch",
       acting_walk(
           [cursor = std::optional<PruningCursor>()](Connection& c, std::size_t limit, SliceEnd end) mutable {
             if (!cursor) cursor = start_pruning(c, 7);
             return prune_expired_batch(c, *cursor, limit, end);
           },
           "SELECT id FROM records WHERE kind='jobs' AND json_type(value,'$.report') IS NULL "
           "ORDER BY json_extract(value,'$.updatedAt'), rowid"),
       {"g", "i", "c", "d", "f", "l"}},
  };
  struct Cut {
    const char* name;
    SliceEnd end;
    std::size_t limit;
    std::size_t most;  // rows a batch may give
  };
  // A slice that has ended before the walk starts: one row a batch, however
  // large the limit.
  const Cut cuts[] = {{"by its time", SliceEnd::min(), 100, 1}, {"by its limit", SliceEnd::max(), 2, 2}};
  for (const Cut& cut : cuts) {
    for (const Walk& walk : walks) {
      SCOPED_TRACE(fmt::format("{}, cut {}", walk.name, cut.name));
      fill();
      if (walk.setup_sql != nullptr) sql(walk.setup_sql);
      passed.clear();
      const WalkStep step = walk.start();
      std::vector<std::string> ids;
      int batches = 0;
      // A walk that came back to a row would never end: cut at 100 batches.
      for (bool more = true; more && batches < 100; ++batches) {
        const std::size_t before = ids.size();
        more = locked([&](Connection& c) { return step(c, cut.limit, cut.end, ids); });
        EXPECT_LE(ids.size() - before, cut.most) << "batch " << batches;
      }
      EXPECT_EQ(ids, walk.order);
      EXPECT_TRUE(passed.empty());
    }
  }
}

}  // namespace
}  // namespace tarv::test
