// Removal of what has outlived the retention period.
#pragma once

#include <cstddef>
#include <cstdint>

#include "store/connection.hpp"

namespace tarv {

// Where a pruning pass stands. Its cut-off is fixed when the pass starts, so
// every batch prunes against the same time.
struct PruningCursor {
  std::int64_t cut = 0;
  bool receipts_done = false;
  std::int64_t receipt_rowid = 0;  // the last receipt looked at
  bool jobs_started = false;
  bool done = false;
  std::int64_t updated = 0;  // the index entry of the last job looked at
  std::int64_t job_rowid = 0;
};

// A pass whose cut-off is the connection's time less the retention days
// (saturating).
PruningCursor start_pruning(Connection& connection, std::int64_t retention_days);

// One batch in its own transaction: up to `limit` receipts looked at (those
// older than the cut-off whose events are gone are deleted), then up to
// `limit` jobs with a payload updated before it (the finished ones lose
// `report` and `patch`), fewer once `slice_end` has passed (one at least). A
// pass cut short between batches keeps what its batches committed; the next
// pass goes on from there. Gives whether anything is left to look at.
bool prune_expired_batch(Connection& connection, PruningCursor& cursor, std::size_t limit,
                         SliceEnd slice_end = SliceEnd::max());

// A whole pass at once, for callers that hold the connection anyway.
void prune_expired_records(Connection& connection, std::int64_t retention_days);

}  // namespace tarv
