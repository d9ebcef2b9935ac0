#include "output/time_display.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

#include <date/date.h>
#include <fmt/format.h>

#include "output/text_blocks.hpp"
#include "output/value_display.hpp"

namespace tarv {

std::string format_duration(const Json& value) {
  if (value.is_null()) return "Inherited";
  std::uint64_t ms = json_is_non_negative_integer(value) ? value.get<std::uint64_t>() : 0;
  if (ms == 0) return "No limit";
  if (ms % 3'600'000 == 0) return count_noun(ms / 3'600'000, "hour");
  if (ms % 60'000 == 0) return count_noun(ms / 60'000, "minute");
  if (ms % 1'000 == 0) return count_noun(ms / 1'000, "second");
  return fmt::format("{} ms", ms);
}

namespace {

constexpr std::int64_t kMinutesPerDay = 1440;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Minutes since the epoch as "%Y-%m-%d %H:%M UTC"; years outside 0000 to 9999
// cannot be written in that form.
std::string format_epoch_minutes(std::int64_t minutes) {
  std::int64_t days = floor_div(minutes, kMinutesPerDay);
  std::int64_t of_day = minutes - days * kMinutesPerDay;
  // Outside roughly ±10000 years the calendar types below would overflow.
  if (days < -3'000'000 || days > 3'000'000) return "Unknown";
  date::year_month_day ymd{date::sys_days{date::days{days}}};
  int year = static_cast<int>(ymd.year());
  if (year < 0 || year > 9999) return "Unknown";
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02} UTC", year, static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), of_day / 60, of_day % 60);
}

// Reads exactly n ASCII digits at pos.
std::optional<int> digits(std::string_view text, std::size_t& pos, std::size_t n) {
  if (pos + n > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += n;
  return value;
}

bool expect(std::string_view text, std::size_t& pos, std::string_view accepted) {
  if (pos >= text.size() || accepted.find(text[pos]) == std::string_view::npos) return false;
  ++pos;
  return true;
}

// RFC 3339 date-time with its offset, as minutes since the epoch in UTC.
std::optional<std::int64_t> parse_rfc3339_minutes(std::string_view text) {
  std::size_t pos = 0;
  auto year = digits(text, pos, 4);
  if (!year || !expect(text, pos, "-")) return std::nullopt;
  auto month = digits(text, pos, 2);
  if (!month || !expect(text, pos, "-")) return std::nullopt;
  auto day = digits(text, pos, 2);
  if (!day || !expect(text, pos, "Tt ")) return std::nullopt;
  auto hour = digits(text, pos, 2);
  if (!hour || !expect(text, pos, ":")) return std::nullopt;
  auto minute = digits(text, pos, 2);
  if (!minute || !expect(text, pos, ":")) return std::nullopt;
  auto second = digits(text, pos, 2);
  if (!second) return std::nullopt;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
  }
  int offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    auto off_hour = digits(text, pos, 2);
    if (!off_hour || !expect(text, pos, ":")) return std::nullopt;
    auto off_minute = digits(text, pos, 2);
    if (!off_minute || *off_hour > 23 || *off_minute > 59) return std::nullopt;
    offset = sign * (*off_hour * 60 + *off_minute);
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  date::year_month_day ymd{date::year{*year}, date::month{static_cast<unsigned>(*month)},
                           date::day{static_cast<unsigned>(*day)}};
  if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  std::int64_t days = date::sys_days{ymd}.time_since_epoch().count();
  return days * kMinutesPerDay + *hour * 60 + *minute - offset;
}

}  // namespace

std::string format_utc_time(const Json& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (auto minutes = parse_rfc3339_minutes(text)) return format_epoch_minutes(*minutes);
    return single_line_text(text);
  }
  if (value.is_number_unsigned()) {
    auto ms = value.get<std::uint64_t>();
    if (ms < 1 || ms >= (std::uint64_t{1} << 63)) return "Never";
    return format_epoch_minutes(static_cast<std::int64_t>(ms / 60'000));
  }
  if (value.is_number_integer()) {
    auto ms = value.get<std::int64_t>();
    if (ms < 1) return "Never";
    return format_epoch_minutes(ms / 60'000);
  }
  return "Never";
}

}  // namespace tarv
