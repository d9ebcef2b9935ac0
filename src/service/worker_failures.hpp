// The worker action `failed`: a superseded review is replaced, a transient
// failure with a saved session is retried after a delay under the
// service-wide cooldown, and every other failure pauses the job with a reason.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "util/json.hpp"

namespace tarv {

class Store;
struct ServiceState;

inline constexpr std::array<std::uint64_t, 6> kProgressiveRetryDelaysMs = {5000, 15000, 30000, 60000, 120000, 300000};
inline constexpr std::uint64_t kFixedRetryDelayMs = 5000;
inline constexpr std::uint64_t kRetryJitterMaxMs = 499;
inline constexpr std::int64_t kReplacementDelayMs = 5000;

// The delay before retry number `attempt` (1 for the first): the mode's base
// delay or the retry-after, whichever is larger, plus 0 to 499 ms of jitter.
std::uint64_t retry_delay_ms(const Json& retry, std::uint64_t attempt, std::uint64_t retry_after);

// Raises the service-wide cooldown to `until`; never lowers it.
void set_cooldown(Store& store, std::int64_t until);

// `job` is the caller's owned job as read by the common checks.
boost::asio::awaitable<Json> handle_failed_action(std::shared_ptr<ServiceState> state, Json job, std::string lease,
                                                  Json body);

}  // namespace tarv
