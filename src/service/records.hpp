// The service's records: their kinds in the store, the states of a review job
// and the readers every part of the service shares.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace tarv {

// Record kinds of the table `records`.
inline constexpr std::string_view kJobsKind = "jobs";
inline constexpr std::string_view kReposKind = "repos";
inline constexpr std::string_view kWorkersKind = "workers";
inline constexpr std::string_view kStateKind = "state";
inline constexpr std::string_view kStatusKind = "status";
inline constexpr std::string_view kCompletedKind = "completed";
inline constexpr std::string_view kFindingsKind = "findings";

// Ids of the "state" records.
inline constexpr std::string_view kDrainStateId = "drain";
inline constexpr std::string_view kCooldownStateId = "cooldown";

// Values of a job's `state`.
namespace job_state {
inline constexpr std::string_view kQueued = "queued";
inline constexpr std::string_view kHeld = "held";
inline constexpr std::string_view kRetrying = "retrying";
inline constexpr std::string_view kReviewing = "reviewing";
inline constexpr std::string_view kPublishing = "publishing";
inline constexpr std::string_view kPaused = "paused";
inline constexpr std::string_view kCompleted = "completed";
inline constexpr std::string_view kSuperseded = "superseded";
inline constexpr std::string_view kCancelled = "cancelled";
}  // namespace job_state

// "completed", "superseded" and "cancelled": a job in one never changes state.
bool is_final_job_state(std::string_view state);

// The six states that are not final, exactly (another text is neither).
bool is_unfinished_job_state(std::string_view state);

// True when the job's `repo` is text equal to the name, byte for byte.
bool job_in_repo(const Json& job, std::string_view name);

// The key of a pull request's jobs: "owner/repo#42".
std::string job_key(std::string_view repo, std::uint64_t number);

// A member read as a signed 64-bit integer: 0 when the value is not an object,
// the member is missing or not an integer, or it lies above 2^63 - 1.
std::int64_t json_i64_field(const Json& value, std::string_view key);

// A value that is an integer fitting a signed 64-bit number; none otherwise
// (null pointer, fractions, larger values, other types).
std::optional<std::int64_t> json_fitting_i64(const Json* value);

// now minus `periods` times the configuration's `retentionDays` (7 when it
// is missing or below 1): where the retained history starts.
std::int64_t retention_start(const Json& config, std::int64_t now, std::int64_t periods = 1);

// now + delay in milliseconds, held at the largest signed 64-bit value.
std::int64_t time_after(std::int64_t now, std::uint64_t delay_ms);

// The member exists and is not null.
bool has_value_member(const Json& record, std::string_view key);


// value.outer.inner, null when any step is missing.
const Json& nested_member(const Json& value, std::string_view outer, std::string_view inner);

// Worker records keep the SHA-256 digest of the worker's token (member
// `tokenDigest`), never the token itself.
inline constexpr std::string_view kWorkerTokenDigestMember = "tokenDigest";
std::string worker_token_digest(std::string_view token);

}  // namespace tarv
