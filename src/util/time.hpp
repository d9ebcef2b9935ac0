// Time as milliseconds since the epoch and as RFC 3339 text.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarv {

// Milliseconds since the Unix epoch from the system clock; 0 before the epoch.
std::int64_t now_ms();

// time + ms and time - ms in milliseconds, held at the ends of the signed
// 64-bit range instead of overflowing. A delay past that range counts as
// its top.
std::int64_t add_ms(std::int64_t time, std::int64_t ms);
std::int64_t add_ms(std::int64_t time, std::uint64_t ms);
std::int64_t sub_ms(std::int64_t time, std::int64_t ms);
// time minus whole days, held the same way.
std::int64_t sub_days(std::int64_t time, std::int64_t days);

// UTC with exactly three fractional digits and "Z": 2026-03-04T05:06:07.089Z.
std::string now_rfc3339();
std::string format_rfc3339_ms(std::int64_t epoch_ms);

// UTC with the offset "+00:00" and, only for a time with a sub-second part,
// the shortest exact fraction of 3, 6 or 9 digits: 2026-03-04T05:06:07+00:00,
// 2026-03-04T05:06:07.500+00:00, 2026-03-04T05:06:07.000001+00:00.
std::string format_rfc3339_offset(std::chrono::sys_time<std::chrono::nanoseconds> time);
std::string now_rfc3339_offset();

// RFC 3339 date-time ("2026-03-04T05:06:07Z", "...07.5+02:00"; "t", "z" and a
// space for "T" accepted) as milliseconds since the epoch, fraction cut toward
// zero. None when the text is not such a time.
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text);

}  // namespace tarv
