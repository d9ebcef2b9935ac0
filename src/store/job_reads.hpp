// Reads of jobs through the indexes of the pass schema: each path reads the
// jobs it acts on, a bounded batch at a time, never every stored job.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "store/connection.hpp"
#include "util/job_states.hpp"
#include "util/json.hpp"

namespace tarv {

// A job without its `report` and `patch`, and where it is stored.
struct StoredJob {
  std::int64_t rowid = 0;
  Json value;
};

// Where a batched read stands: the index entry read last. A batch shorter
// than asked for sets `done`, unless its slice of time ended it.
struct JobReadCursor {
  bool started = false;
  bool done = false;
  std::string key;
  std::int64_t at = 0;
  std::int64_t rowid = 0;
};

// The next unfinished jobs (in any state but the final ones) of the
// repository, or of every repository when `repo` is empty, in the order of
// their text `key` and then of storage.
std::vector<StoredJob> select_unfinished_jobs(Connection& connection, std::string_view repo, JobReadCursor& cursor,
                                              std::size_t limit, SliceEnd slice_end = SliceEnd::max());

// The unfinished jobs of one pull-request key, in stored order.
std::vector<StoredJob> select_unfinished_jobs_of_key(Connection& connection, std::string_view key);

// A job row a read stepped but the reader refused (record_rows.hpp): its rowid
// and record id.
struct PassedOverJob {
  std::int64_t rowid = 0;
  std::string id;
};

// The next jobs of one pull-request key whose `state` is that text, newest
// first. Each batch looks at the next `limit` jobs of the key (through the
// jobs_key index, from the newest when the cursor has not started) and gives
// those in the state, so a long history in other states costs a bounded
// batch at a time.
std::vector<StoredJob> select_key_jobs_in_state(Connection& connection, std::string_view key, std::string_view state,
                                                JobReadCursor& cursor, std::size_t limit,
                                                SliceEnd slice_end = SliceEnd::max());

// The next unfinished jobs of the worker, in stored order; the rows refused
// on the way are added to `passed_over`.
std::vector<StoredJob> select_worker_unfinished_jobs(Connection& connection, std::string_view worker,
                                                     JobReadCursor& cursor, std::size_t limit,
                                                     std::vector<PassedOverJob>& passed_over,
                                                     SliceEnd slice_end = SliceEnd::max());

// Which of a worker's finished jobs ("completed", "superseded", "cancelled")
// a read walks: those whose numeric `updatedAt` lies from `since` to `until`,
// every one or only the long-lived ones (kLongLivedJobMs, or a `createdAt`
// that is not a number).
struct WorkerFinalRange {
  std::int64_t since = 0;
  std::int64_t until = std::numeric_limits<std::int64_t>::max();
  bool long_lived = false;
};

// The next finished jobs of the worker in the range, newest first (the later
// stored first among equal times); the rows refused on the way are added to
// `passed_over`. A read cut short by `slice_end` is not done.
std::vector<StoredJob> select_worker_final_jobs(Connection& connection, std::string_view worker,
                                                const WorkerFinalRange& range, JobReadCursor& cursor,
                                                std::size_t limit, std::vector<PassedOverJob>& passed_over,
                                                SliceEnd slice_end = SliceEnd::max());

}  // namespace tarv
