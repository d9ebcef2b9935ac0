// One pass of the Events loop: the stored webhook events in arrival order,
// then the sweep of reviews whose worker went silent, then the status comments.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "util/json.hpp"

namespace tarv {

struct ServiceState;

inline constexpr std::int64_t kEventRetryBaseMs = 5000;
inline constexpr std::int64_t kEventRetryMaxMs = 300000;
inline constexpr std::int64_t kMaxRetryAfterMs = 86400000;
inline constexpr std::int64_t kLostWorkerTimeoutMs = 90000;

// No failed event is put off longer (event_retry_delay_ms): a `nextAt`
// further ahead was set by a clock since turned back, and the event is due
// now rather than holding its repository back for that long.
inline constexpr std::int64_t kEventLongestDelayMs = 86400000;
static_assert(kEventRetryMaxMs <= kEventLongestDelayMs && kMaxRetryAfterMs <= kEventLongestDelayMs);

// GitHub's retry-after carried by the failure, at most 24 h; 0 without one.
std::int64_t github_retry_after_ms(const std::exception_ptr& failure);

// How long a failed event waits: 5 s doubling per earlier failure up to
// 5 min, or GitHub's retry-after when that is longer (at most 24 h).
std::int64_t event_retry_delay_ms(const Json& event, const std::exception_ptr& failure);

// True when a resume command has nothing to put back: no job, a job neither
// held nor paused, or a paused job that started and saved no work.
bool nothing_to_resume(const std::optional<Json>& job);

// Pauses every "reviewing" job untouched for more than 90 s, to resume when
// its worker reconnects.
void sweep_lost_workers(ServiceState& state);

// Fails only with the store failure that ended the pass; the events it did
// not reach stay as they were. Of each hold-back key it reads only the first
// pending event, and the next only after that one is done. An event GitHub
// refuses for good (404 or 410) is dropped at its third failed attempt.
boost::asio::awaitable<void> process_pending_events(std::shared_ptr<ServiceState> state);

}  // namespace tarv
