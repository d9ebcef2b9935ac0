#include "install/release_version.hpp"

#include <gtest/gtest.h>

#include "util/error.hpp"

namespace tarv {
namespace {

TEST(ParseReleaseVersion, ReadsThreeNumbers) {
  EXPECT_EQ(parse_release_version("0.3.1"), (ReleaseVersion{0, 3, 1}));
  EXPECT_EQ(parse_release_version("10.0.0"), (ReleaseVersion{10, 0, 0}));
  EXPECT_EQ(parse_release_version("18446744073709551615.0.0").major, 18446744073709551615ULL);
  // Numeric, not textual, order.
  EXPECT_LT(parse_release_version("0.3.1"), parse_release_version("0.3.10"));
  EXPECT_LT(parse_release_version("0.9.9"), parse_release_version("1.0.0"));
}

TEST(ParseReleaseVersion, RefusesWithTheMessageOfTheFault) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"0.3", "Invalid stable Tarv release version: 0.3"},
      {"0.3.1.4", "Invalid stable Tarv release version: 0.3.1.4"},
      {"", "Invalid stable Tarv release version: "},
      {"00.4.0", "Invalid stable release version: 00.4.0"},
      {"0.4.0-rc1", "Invalid stable release version: 0.4.0-rc1"},
      {"0..1", "Invalid stable release version: 0..1"},
      {"0.3.1\r", "Invalid stable release version: 0.3.1\xEF\xBF\xBD"},
      {"+1.2.3", "Invalid stable release version: +1.2.3"},
      {"0.0.18446744073709551616", "Invalid release version"},
  };
  for (const auto& c : cases) {
    try {
      parse_release_version(c.text);
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

}  // namespace
}  // namespace tarv
