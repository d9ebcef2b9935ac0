#include <gtest/gtest.h>

#include "util/error.hpp"
#include "util/json.hpp"

namespace tarv {
namespace {

TEST(JsonLocation, NamesThePlaceButNeverTheInput) {
  struct Case { std::string text; std::string message; };
  const Case cases[] = {
      {"", "Invalid JSON at line 1, column 1"},
      {"{\"token\":\"hunter2\"} {}", "Invalid JSON at line 1, column 21"},
      {"{\n  \"a\": secret\n}", "Invalid JSON at line 2, column 8"},
  };
  for (const auto& c : cases) {
    try {
      parse_json_location(c.text);
      ADD_FAILURE() << c.text;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.message) << c.text;
    }
  }
  EXPECT_EQ(parse_json_location(" [1, 2.5] \n").dump(), "[1,2.5]");
}

}  // namespace
}  // namespace tarv
