/*
 * Tells the bot's own reviews from others by comparing user ids before parsing the hidden marker
 * in the body, so a marker copied into someone else's review yields nothing.
 */
#include "service/bot_reviews.hpp"

#include "report/review_marker.hpp"
#include "service/records.hpp"

namespace tarv {

std::optional<std::int64_t> configured_bot_id(const Json& config) {
  return json_fitting_i64(json_find(json_member(config, "app"), "botId"));
}

std::optional<Json> bot_review_marker(const Json& review, std::int64_t bot_id) {
  const std::optional<std::int64_t> user = json_fitting_i64(json_find(json_member(review, "user"), "id"));
  if (!user || *user != bot_id) return std::nullopt;
  return parse_review_marker(json_str_field(review, "body"));
}

}  // namespace tarv
