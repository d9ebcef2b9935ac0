/*
 * Converts between the system clock, signed 64-bit millisecond counts and RFC 3339 text. The
 * arithmetic helpers stop at the ends of the range instead of wrapping, and sub_days checks its
 * own multiplication before it hands over to sub_ms. One formatter writes a fixed three-digit
 * fraction and "Z", the other the shortest exact fraction and a numeric offset; the parser reads
 * both shapes for four-digit years. Nothing here keeps state, so calls may come in any order.
 */
#include "util/time.hpp"

#include <chrono>
#include <limits>

#include <date/date.h>
#include <fmt/format.h>

namespace tarv {

std::int64_t now_ms() {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  // system_clock counts nanoseconds here, so whole milliseconds always fit.
  return duration_cast<milliseconds>(since).count();
}

std::int64_t add_ms(std::int64_t time, std::int64_t ms) {
  std::int64_t out = 0;
  if (!__builtin_add_overflow(time, ms, &out)) return out;
  // The sign of ms tells which end was passed: adding a negative number can only overflow
  // downwards.
  return ms < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

std::int64_t add_ms(std::int64_t time, std::uint64_t ms) {
  // Exact in 128 bits: a delay above the signed range may still land inside it.
  const __int128 sum = static_cast<__int128>(time) + static_cast<__int128>(ms);
  // ms is unsigned, so the sum never falls below time and only the upper end needs a check. With
  // time -10 and ms 2^63 the sum is 2^63 - 10, which fits although ms alone would not.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  return sum > kMax ? kMax : static_cast<std::int64_t>(sum);
}

std::int64_t sub_ms(std::int64_t time, std::int64_t ms) {
  std::int64_t out = 0;
  if (!__builtin_sub_overflow(time, ms, &out)) return out;
  // The mirror of add_ms: taking away a negative number moves up, so an overflow there ends at the
  // maximum.
  return ms < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::int64_t sub_days(std::int64_t time, std::int64_t days) {
  constexpr std::int64_t kDayMs = 86'400'000;
  std::int64_t span = 0;
  // Beyond about 106 billion days the product itself overflows; then the sign of days alone picks
  // the end, whatever time is.
  if (__builtin_mul_overflow(days, kDayMs, &span)) {
    return days > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return sub_ms(time, span);
}

std::string format_rfc3339_ms(std::int64_t epoch_ms) {
  using namespace std::chrono;
  // The millisecond precision of this type makes %T print three fractional digits, zeros included.
  sys_time<milliseconds> t{milliseconds{epoch_ms}};
  return date::format("%FT%TZ", t);
}

std::string now_rfc3339() { return format_rfc3339_ms(now_ms()); }

std::string format_rfc3339_offset(std::chrono::sys_time<std::chrono::nanoseconds> time) {
  using namespace std::chrono;
  // floor, unlike a truncating cast, keeps the remainder between 0 and 999,999,999 before the
  // epoch too: -0.5 s becomes second -1 plus 500,000,000 ns.
  const auto whole = floor<seconds>(time);
  std::string text = date::format("%FT%T", whole);
  const auto nanos = (time - whole).count();
  // Tried from coarse to fine, so the first exact fit is the shortest: 500,000,000 gives ".500"
  // and 1,000 gives ".000001". Zero divides evenly by everything, hence the extra test that leaves
  // a whole second without a fraction.
  if (nanos % 1'000'000 == 0 && nanos != 0) {
    text += fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0 && nanos != 0) {
    text += fmt::format(".{:06}", nanos / 1'000);
  } else if (nanos != 0) {
    text += fmt::format(".{:09}", nanos);
  }
  return text + "+00:00";
}

std::string now_rfc3339_offset() {
  return format_rfc3339_offset(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text) {
  std::size_t pos = 0;
  // Reads exactly count digits and moves pos only on success; signs and blanks are refused.
  auto digits = [&](std::size_t count, int& out) {
    if (pos + count > text.size()) return false;
    out = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text[pos + i];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    pos += count;
    return true;
  };
  // Consumes one character if it is among the options, so "Tt " means any one of three separators,
  // not a sequence.
  auto literal = [&](std::string_view options) {
    if (pos < text.size() && options.find(text[pos]) != std::string_view::npos) {
      ++pos;
      return true;
    }
    return false;
  };
  int year, month, day, hour, minute, second;
  if (!digits(4, year) || !literal("-") || !digits(2, month) || !literal("-") || !digits(2, day) ||
      !literal("Tt ") || !digits(2, hour) || !literal(":") || !digits(2, minute) || !literal(":") ||
      !digits(2, second)) {
    return std::nullopt;
  }
  int millis = 0;
  if (literal(".")) {
    std::size_t count = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++count) {
      // Digits past the third are consumed but dropped, so ".0899" gives 89; the loop further down
      // scales short fractions up, so ".5" gives 500.
      if (count < 3) millis = millis * 10 + (text[pos] - '0');
    }
    if (count == 0) return std::nullopt;
    for (; count < 3; ++count) millis *= 10;
  }
  int offset_minutes = 0;
  if (!literal("Zz")) {
    if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) return std::nullopt;
    const int sign = text[pos++] == '-' ? -1 : 1;
    int oh, om;
    if (!digits(2, oh) || !literal(":") || !digits(2, om) || oh > 23 || om > 59) return std::nullopt;
    offset_minutes = sign * (oh * 60 + om);
  }
  if (pos != text.size()) return std::nullopt;
  const date::year_month_day ymd{date::year{year}, date::month{unsigned(month)}, date::day{unsigned(day)}};
  // A leap second (60) is accepted and counted as the next second.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const std::int64_t days = date::sys_days{ymd}.time_since_epoch().count();
  // The text shows local time, so the offset is taken away: 07:00+02:00 is 05:00 UTC. The fraction
  // is added afterwards and always counts forward, also before the epoch: 1969-12-31T23:59:59.500Z
  // is -1000 + 500 = -500.
  const std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offset_minutes * 60;
  return seconds * 1000 + millis;
}

}  // namespace tarv
