/*
 * Pins the conversion between RFC 3339 text and milliseconds since the Unix epoch, and arithmetic
 * that stops at the 64-bit limits instead of overflowing. Tables pair each input with its exact
 * result, an empty optional standing for refused text. Formatted times are also parsed back.
 */
#include <gtest/gtest.h>

#include <limits>

#include "util/time.hpp"

namespace tarv {
namespace {

TEST(Rfc3339, Parse) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> ms;
  };
  // T and Z may be lowercase, and a space may stand for T. An offset is subtracted to reach UTC,
  // so 00:57:16+02:00 is 22:57:16 the day before. Digits past milliseconds are dropped, and second
  // 60 reads as the start of the next minute.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2019-06-03T00:57:16Z", 1559523436000},
      {"2019-06-03t00:57:16.5z", 1559523436500},
      {"2019-06-03 00:57:16.123456+02:00", 1559516236123},
      {"2019-06-03T00:57:16-00:30", 1559525236000},
      {"1969-12-31T23:59:59Z", -1000},
      {"2016-12-31T23:59:60Z", 1483228800000},
      {"2019-02-29T00:00:00Z", std::nullopt},
      {"2019-06-03T24:00:00Z", std::nullopt},
      {"2019-06-03T00:57:16", std::nullopt},
      {"2019-06-03T00:57:16.Z", std::nullopt},
      {"2019-06-03T00:57:16+0200", std::nullopt},
      {"2019-6-03T00:57:16Z", std::nullopt},
      {"2019-06-03T00:57:16Z ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339_ms(c.text), c.ms) << c.text;
  EXPECT_EQ(parse_rfc3339_ms(format_rfc3339_ms(1700000000123)), 1700000000123);
}

TEST(Rfc3339, OffsetFormUsesTheShortestExactFraction) {
  using namespace std::chrono;
  const sys_time<nanoseconds> base{seconds{1559523436}};
  struct Case {
    nanoseconds after;
    const char* text;
  };
  // The fraction has 0, 3, 6 or 9 digits, the fewest that hold the value exactly: 123450
  // microseconds print as .123450. One nanosecond before the base borrows from the seconds, giving
  // 15.999999999.
  const Case cases[] = {
      {nanoseconds{0}, "2019-06-03T00:57:16+00:00"},
      {milliseconds{5}, "2019-06-03T00:57:16.005+00:00"},
      {milliseconds{500}, "2019-06-03T00:57:16.500+00:00"},
      {microseconds{1}, "2019-06-03T00:57:16.000001+00:00"},
      {microseconds{123450}, "2019-06-03T00:57:16.123450+00:00"},
      {nanoseconds{7}, "2019-06-03T00:57:16.000000007+00:00"},
      {nanoseconds{-1}, "2019-06-03T00:57:15.999999999+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339_offset(base + c.after), c.text);
  EXPECT_TRUE(parse_rfc3339_ms(now_rfc3339_offset()).has_value());
}

// Times in milliseconds stop at the ends of the range: a deadline far ahead
// stays far ahead, an age far back stays far back.
TEST(MillisecondArithmetic, HoldsAtTheEndsOfTheRange) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case { std::int64_t a; std::int64_t b; std::int64_t sum; std::int64_t difference; };
  // Exactly, 5 - kMin is kMax + 6 and -5 - kMax is kMin - 4, so each is held at the end it passes.
  const Case cases[] = {
      {1000, 250, 1250, 750},
      {kMax - 1, 5, kMax, kMax - 6},
      {kMin + 1, 5, kMin + 6, kMin},
      {5, kMin, kMin + 5, kMax},
      {-5, kMax, kMax - 5, kMin},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(add_ms(c.a, c.b), c.sum) << c.a << " + " << c.b;
    EXPECT_EQ(sub_ms(c.a, c.b), c.difference) << c.a << " - " << c.b;
  }
  EXPECT_EQ(add_ms(std::int64_t{7}, std::uint64_t{3}), 10);
  // Cast to signed, the unsigned maximum would be -1 and the sum -8; the true sum lies beyond
  // kMax.
  EXPECT_EQ(add_ms(std::int64_t{-7}, std::numeric_limits<std::uint64_t>::max()), kMax);
  EXPECT_EQ(sub_days(1000, 2), 1000 - 2 * 86'400'000);
  // A day is 86,400,000 ms, so the multiplication alone already overflows and must be held too. A
  // negative count moves time forward, hence kMax below.
  EXPECT_EQ(sub_days(0, kMax / 1000), kMin);
  EXPECT_EQ(sub_days(0, kMin / 1000), kMax);
}

}  // namespace
}  // namespace tarv
