// Small helpers for the members that store transactions read and keep in records.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace tarv {

// True when the member is a string equal to `text`; a missing or non-string
// member never matches.
inline bool text_member_is(const Json& record, std::string_view key, std::string_view text) {
  const Json* value = json_find(record, key);
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

// The member plus one when it is a non-negative integer (held at the top of
// the range instead of wrapping), otherwise 1.
inline Json incremented_counter(const Json& record, std::string_view key) {
  const Json* value = json_find(record, key);
  if (value == nullptr || !json_is_non_negative_integer(*value)) return std::uint64_t{1};
  auto n = value->get<std::uint64_t>();
  return n == std::numeric_limits<std::uint64_t>::max() ? n : n + 1;
}

}  // namespace tarv
