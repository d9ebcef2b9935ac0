// The App bot's own reviews on a pull request, recognised by the bot's user id
// and the hidden marker that names the job each one published.
#pragma once

#include <cstdint>
#include <optional>

#include "util/json.hpp"

namespace tarv {

// The configuration's `app`.`botId` as a signed 64-bit integer; none when it
// is missing or not such an integer.
std::optional<std::int64_t> configured_bot_id(const Json& config);

// The marker data of a review (PullReview) posted by the bot; none for a
// review of someone else or one without a valid marker.
std::optional<Json> bot_review_marker(const Json& review, std::int64_t bot_id);

}  // namespace tarv
