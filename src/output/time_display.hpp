// Durations and points in time as readable text. Never fails.
#pragma once

#include <string>

#include "util/json.hpp"

namespace tarv {

// Milliseconds as "Inherited" (null), "No limit" (0 or not a non-negative
// integer), or in the largest whole unit: "2 hours", "90 seconds", "1500 ms".
std::string format_duration(const Json& value);

// Epoch milliseconds or RFC 3339 text as "%Y-%m-%d %H:%M UTC"; "Never" for no
// time, "Unknown" for an instant past the calendar's range; text that is not
// a time is shown as its one-line form.
std::string format_utc_time(const Json& value);

}  // namespace tarv
