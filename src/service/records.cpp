/*
 * Small readers and calculations over JSON records, shared so that repository matching, job keys,
 * retention dates and token digests are worked out the same way throughout the service.
 */
#include "service/records.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "util/ids.hpp"
#include "util/time.hpp"

namespace tarv {

bool job_in_repo(const Json& job, std::string_view name) {
  // A missing `repo` or one that is not text gives false instead of a failed read.
  const Json* repo = json_find(job, "repo");
  return repo != nullptr && repo->is_string() && repo->get_ref<const std::string&>() == name;
}

std::string job_key(std::string_view repo, std::uint64_t number) {
  return fmt::format("{}#{}", repo, number);
}

std::int64_t retention_start(const Json& config, std::int64_t now, std::int64_t periods) {
  std::int64_t days = json_i64_field(config, "retentionDays");
  // With retentionDays 0 and two periods, the start lies 14 days before now.
  if (days < 1) days = 7;
  // The configuration allows at most 36,500 days; no product overflows.
  return sub_days(now, periods * std::min<std::int64_t>(days, 36'500));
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
