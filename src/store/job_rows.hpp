// How the store's reads of jobs take their rows: the one summary of a job
// and the one collector of a batch's rows. Private to src/store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/job_reads.hpp"
#include "store/record_rows.hpp"
#include "store/sliced_batch.hpp"
#include "store/sqlite.hpp"

namespace tarv {

// A job without its `report` and `patch`, as SQL of its row's value: what
// every listing and batched read takes.
inline constexpr std::string_view kJobSummary = "json_remove(value,'$.report','$.patch')";

// The columns read_job_row takes, for a job's summary.
inline const std::string& job_summary_columns() {
  static const std::string columns = "rowid, " + record_value_column(kJobSummary) + ", id";
  return columns;
}

// Moves the cursor past a batch: onto the last row it took, and to the end
// of the walk when it found fewer rows than `limit` without being cut.
inline void follow_batch(JobReadCursor& cursor, const SlicedBatch& batch, std::size_t limit) {
  if (batch.walk_ended(limit)) cursor.done = true;
  if (batch.rows() == 0) return;
  cursor.started = true;
  cursor.rowid = batch.last_rowid();
}

// Every row holds a job to read.
struct EveryJobRow {
  bool operator()(const Statement&) const { return true; }
};

// Steps the statement, whose columns are job_summary_columns() and any after,
// for as long as the batch goes on: the readable jobs are added to `jobs`, the
// rows refused to `passed_over` when given. `job_row` sees each row first,
// for the cursor to keep what it needs, and tells whether the row holds a job
// to read; one that does not is only stepped, so that the cursor passes it.
template <class JobRow = EveryJobRow>
void collect_job_rows(Connection& connection, Statement& stmt, SlicedBatch& batch, std::vector<StoredJob>& jobs,
                      std::vector<PassedOverJob>* passed_over = nullptr, JobRow&& job_row = {}) {
  while (batch.goes_on() && stmt.step()) {
    const std::int64_t rowid = stmt.column_int64(0);
    batch.took(rowid);
    if (!job_row(std::as_const(stmt))) continue;
    if (auto job = read_job_row(connection, stmt)) {
      jobs.push_back(StoredJob{rowid, std::move(*job)});
    } else if (passed_over != nullptr) {
      passed_over->push_back(PassedOverJob{rowid, stmt.column_text(2)});
    }
  }
}

}  // namespace tarv
