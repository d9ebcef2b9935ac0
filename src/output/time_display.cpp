/*
 * Turns JSON durations and instants into display text. A duration is matched to a unit by exact
 * division. An instant, whether a number or parsed text, is first reduced to whole minutes, then
 * both kinds share one calendar formatter. No state is kept between calls.
 */
#include "output/time_display.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

#include <date/date.h>
#include <fmt/format.h>

#include "output/text_blocks.hpp"
#include "output/value_display.hpp"
#include "util/time.hpp"

namespace tarv {

std::string format_duration(const Json& value) {
  if (value.is_null()) return "Inherited";
  std::uint64_t ms = json_is_non_negative_integer(value) ? value.get<std::uint64_t>() : 0;
  // Zero must be caught first: it divides evenly by every unit and would read "0 hours".
  if (ms == 0) return "No limit";
  // The first unit that divides exactly wins, so the tests run from large to small: 5'400'000
  // fails for hours and gives "90 minutes".
  if (ms % 3'600'000 == 0) return count_noun(ms / 3'600'000, "hour");
  if (ms % 60'000 == 0) return count_noun(ms / 60'000, "minute");
  if (ms % 1'000 == 0) return count_noun(ms / 1'000, "second");
  return fmt::format("{} ms", ms);
}

namespace {

constexpr std::int64_t kMinutesPerDay = 1440;

// Rounds down where C++ division rounds toward zero, so instants before 1970 keep their own day:
// floor_div(-1, 1440) is -1, not 0. b must not be 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Minutes since the epoch as "%Y-%m-%d %H:%M UTC"; years outside 0000 to 9999
// cannot be written in that form.
std::string format_epoch_minutes(std::int64_t minutes) {
  std::int64_t days = floor_div(minutes, kMinutesPerDay);
  // Stays within 0 to 1439 because days was rounded down: minute -1 is day -1, minute 1439, or
  // 23:59.
  std::int64_t of_day = minutes - days * kMinutesPerDay;
  // Outside roughly ±10000 years the calendar types below would overflow.
  if (days < -3'000'000 || days > 3'000'000) return "Unknown";
  date::year_month_day ymd{date::sys_days{date::days{days}}};
  int year = static_cast<int>(ymd.year());
  if (year < 0 || year > 9999) return "Unknown";
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02} UTC", year, static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), of_day / 60, of_day % 60);
}

}  // namespace

std::string format_utc_time(const Json& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (auto ms = parse_rfc3339_ms(text)) return format_epoch_minutes(floor_div(*ms, 60'000));
    return single_line_text(text);
  }
  // Tested before is_number_integer, which also holds for unsigned numbers.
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
