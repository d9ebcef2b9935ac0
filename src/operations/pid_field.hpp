// The `pid` member of the files through which a runtime names itself
// (ready.json, worker-status.json).
#pragma once

#include <cstdint>

#include "util/json.hpp"

namespace tarv {

// True when the document's `pid` is a JSON integer equal to pid (a text, a
// fraction or another number is not).
inline bool pid_field_equals(const Json& document, std::int64_t pid) {
  const Json* value = json_find(document, "pid");
  if (value == nullptr || !value->is_number_integer()) return false;
  if (value->is_number_unsigned()) return pid >= 0 && value->get<std::uint64_t>() == static_cast<std::uint64_t>(pid);
  return value->get<std::int64_t>() == pid;
}

}  // namespace tarv
