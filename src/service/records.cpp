#include "service/records.hpp"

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

std::int64_t json_i64_field(const Json& value, std::string_view key) {
  const Json* field = json_find(value, key);
  if (field == nullptr || !field->is_number_integer()) return 0;
  if (field->is_number_unsigned()) {
    auto u = field->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 0;
    return static_cast<std::int64_t>(u);
  }
  return field->get<std::int64_t>();
}

std::string worker_token_digest(std::string_view token) { return sha256_hex(token); }

}  // namespace tarv
