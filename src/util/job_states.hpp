// The states of a review job, which the service keeps and the worker reads in
// its answers.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tarv {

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

// The states the service writes that are not final, and the final ones. A
// job may hold another text (an older or a damaged store): it is unfinished
// too. The final ones are listed in the order the store's SQL names them (its
// index definitions are kept in stored files, so the order is part of their
// text).
inline constexpr std::array<std::string_view, 6> kKnownUnfinishedJobStates = {
    job_state::kQueued,    job_state::kHeld,       job_state::kRetrying,
    job_state::kReviewing, job_state::kPublishing, job_state::kPaused};
inline constexpr std::array<std::string_view, 3> kFinalJobStates = {
    job_state::kCompleted, job_state::kSuperseded, job_state::kCancelled};

// A finished job lived long when more than this passed from its creation to
// its last change: reviews take minutes, waits in the queue seldom hours, so
// few jobs are in the store's long-lived index (jobs_worker_final_long).
inline constexpr std::int64_t kLongLivedJobMs = 6 * 3'600'000;

// "completed", "superseded" and "cancelled": a job in one never changes state.
bool is_final_job_state(std::string_view state);

// Every state but the final ones, another text too: such a job shows as open,
// is never leased unless queued or retrying, and its files never expire.
bool is_unfinished_job_state(std::string_view state);

// One of the nine states the service writes.
bool is_known_job_state(std::string_view state);

}  // namespace tarv
