// The reads of the status document: the jobs that are not finished, in stored
// order, the newest finished ones, and the number of stored jobs, each
// through an index or a kept count, never a listing of every stored job.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "store/job_reads.hpp"
#include "store/connection.hpp"

namespace tarv {

// The next jobs that are not finished, in stored order, through
// jobs_not_final, each without `report` and `patch`.
std::vector<StoredJob> select_jobs_not_final(Connection& connection, JobReadCursor& cursor, std::size_t limit,
                                             SliceEnd slice_end = SliceEnd::max());

// The rowids of the `limit` newest finished jobs: the jobs_final_updated
// index walked from its end (the greatest `updatedAt` first, the later stored
// first among equals; text sorts above every number, a missing time below),
// reading no row.
std::vector<std::int64_t> select_newest_final_job_rows(Connection& connection, std::size_t limit);

// The jobs stored at the next of those rows, from `from` on, at most `limit`
// of them and fewer once `slice_end` has passed (one at least), in the order
// given, without `report` and `patch`; a row that is gone or no longer a job
// is left out. `from` moves past the rows looked at.
std::vector<StoredJob> select_job_summaries_at(Connection& connection, const std::vector<std::int64_t>& rows,
                                               std::size_t& from, std::size_t limit,
                                               SliceEnd slice_end = SliceEnd::max());

// The number of stored jobs, as the store keeps it.
std::int64_t count_stored_jobs(Connection& connection);

// Creates the kept count of jobs and the triggers that follow every insert
// and delete of a job row; a store that lacked it gets it counted once.
void prepare_job_count(Connection& connection);

}  // namespace tarv
