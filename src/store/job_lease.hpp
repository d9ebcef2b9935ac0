// The lease of the next job and updates of a job under its lease.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/connection.hpp"
#include "store/store.hpp"
#include "util/json.hpp"

namespace tarv {

// The query that gives the rowids of the jobs a worker may start, best first.
extern const std::string kClaimNextJobSql;

// Gives the worker's best due job that can be read a fresh lease and sets it
// "reviewing"; none when no job qualifies. The exclusions are the jobs the
// worker reports as running and their pull-request keys.
std::optional<Json> claim_next_job(Connection& connection, std::string_view worker_id,
                                   const std::vector<std::string>& exclude_ids,
                                   const std::vector<std::string>& exclude_keys);

// How many of the worker's jobs are "reviewing", through the
// jobs_worker_state index; a row the reader passes over holds no place.
std::int64_t count_reviewing_jobs(Connection& connection, std::string_view worker_id);

// The `key` (the empty text when it is not text) of each of the worker's jobs
// whose `id` is among the ids, in stored order.
std::vector<std::string> select_active_job_keys(Connection& connection, std::string_view worker_id,
                                                const std::vector<std::string>& ids);

// The worker's "paused" jobs whose `autoRecover` is true, in stored order,
// through the jobs_worker_state index; those that cannot be read are passed
// over (record_rows.hpp), as by every reader of jobs.
std::vector<Json> select_recoverable_jobs(Connection& connection, std::string_view worker_id);

// Lays the patch over the stored job and stamps `updatedAt`. With a lease
// (even an empty one) the job must still be "reviewing" under that lease,
// else "Review ownership lost"; without one there is no ownership check. A
// stored job that cannot be read (record_rows.hpp) is left as it is: with a lease
// the ownership is lost, without one the answer is null.
Json update_leased_job(Connection& connection, std::string_view job_id, const Json& patch,
                       const std::optional<std::string>& lease);

// update_leased_job under the store's lock.
Json update_job(Store& store, std::string_view job_id, const Json& patch,
                const std::optional<std::string>& lease);

}  // namespace tarv
