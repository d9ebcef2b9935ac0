#include "service/records.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "util/ids.hpp"

namespace tarv {

bool is_final_job_state(std::string_view state) {
  return state == job_state::kCompleted || state == job_state::kSuperseded ||
         state == job_state::kCancelled;
}

bool is_unfinished_job_state(std::string_view state) {
  return state == job_state::kQueued || state == job_state::kHeld ||
         state == job_state::kRetrying || state == job_state::kReviewing ||
         state == job_state::kPublishing || state == job_state::kPaused;
}

bool job_in_repo(const Json& job, std::string_view name) {
  const Json* repo = json_find(job, "repo");
  return repo != nullptr && repo->is_string() && repo->get_ref<const std::string&>() == name;
}

std::string job_key(std::string_view repo, std::uint64_t number) {
  return fmt::format("{}#{}", repo, number);
}

std::int64_t retention_start(const Json& config, std::int64_t now, std::int64_t periods) {
  constexpr std::int64_t kDayMs = 86'400'000;
  std::int64_t days = json_i64_field(config, "retentionDays");
  if (days < 1) days = 7;
  // The configuration allows at most 36,500 days; no product overflows.
  return now - periods * std::min<std::int64_t>(days, 36'500) * kDayMs;
}

std::int64_t json_i64_field(const Json& value, std::string_view key) {
  return json_fitting_i64(json_find(value, key)).value_or(0);
}

std::optional<std::int64_t> json_fitting_i64(const Json* value) {
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) {
    auto u = value->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return value->get<std::int64_t>();
}

std::int64_t time_after(std::int64_t now, std::uint64_t delay_ms) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t step = delay_ms > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(delay_ms);
  std::int64_t out = 0;
  return __builtin_add_overflow(now, step, &out) ? kMax : out;
}

bool has_value_member(const Json& record, std::string_view key) {
  const Json* value = json_find(record, key);
  return value != nullptr && !value->is_null();
}

const Json& nested_member(const Json& value, std::string_view outer, std::string_view inner) {
  return json_member(json_member(value, outer), inner);
}

std::string worker_token_digest(std::string_view token) { return sha256_hex(token); }

}  // namespace tarv
