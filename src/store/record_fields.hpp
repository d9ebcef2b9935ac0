// Small helpers for the counters that store transactions keep in records.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

#include "util/json.hpp"

namespace tarv {

// The member plus one when it is a non-negative integer (held at the top of
// the range instead of wrapping), otherwise 1.
inline Json incremented_counter(const Json& record, std::string_view key) {
  const Json* value = json_find(record, key);
  if (value == nullptr || !json_is_non_negative_integer(*value)) return std::uint64_t{1};
  auto n = value->get<std::uint64_t>();
  return n == std::numeric_limits<std::uint64_t>::max() ? n : n + 1;
}

}  // namespace tarv
