// Time as milliseconds since the epoch and as RFC 3339 text.
#pragma once

#include <cstdint>
#include <string>

namespace tarv {

// Milliseconds since the Unix epoch from the system clock.
std::int64_t now_ms();

// UTC with exactly three fractional digits and "Z": 2026-03-04T05:06:07.089Z.
std::string now_rfc3339();
std::string format_rfc3339_ms(std::int64_t epoch_ms);

}  // namespace tarv
