/*
 * Checks that a failed JSON parse names a line and column while keeping the refused text out of
 * the message. Tables of malformed input run through three readers, and the errors must share the
 * same opening words. A parse that wrongly returns is recorded without ending the loop, so the
 * later rows still run.
 */
#include <gtest/gtest.h>

#include <functional>

#include "util/error.hpp"
#include "util/json.hpp"
#include "util/large_json.hpp"

namespace tarv {
namespace {

TEST(JsonLocation, NamesThePlaceButNeverTheInput) {
  struct Case { std::string text; std::string message; };
  // Columns count from 1 and start again after a newline. In the second text the first object
  // fills columns 1 to 19 and the space is 20, so the extra brace is at 21.
  const Case cases[] = {
      {"", "Invalid JSON at line 1, column 1"},
      {"{\"token\":\"hunter2\"} {}", "Invalid JSON at line 1, column 21"},
      {"{\n  \"a\": secret\n}", "Invalid JSON at line 2, column 8"},
  };
  for (const auto& c : cases) {
    try {
      parse_json(c.text);
      ADD_FAILURE() << c.text;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.message) << c.text;
    }
  }
  // Whitespace on both sides of the value is accepted, unlike the second object refused above.
  EXPECT_EQ(parse_json(" [1, 2.5] \n").dump(), "[1,2.5]");
}

// Every reader of outside text: the message never holds the refused bytes.
TEST(JsonLocation, NoReaderQuotesWhatItRefused) {
  const std::pair<const char*, std::function<Json(const std::string&)>> readers[] = {
      {"parse_json", [](const std::string& t) { return parse_json(t); }},
      {"parse_state_json", [](const std::string& t) { return parse_state_json(t); }},
      {"parse_large_json", [](const std::string& t) { return parse_large_json(t); }},
  };
  // SECRET sits before, at or after the point of failure, so a message quoting either the bad
  // token or its surroundings is caught.
  const std::string texts[] = {
      "<html>Bearer SECRET</html>",
      "{\"token\":\"SECRET\"",
      "{\"token\":\"SECRET\x01\"}",
      "{\"token\":\"SECRET\xff\"}",
      "{\"token\":\"\\uZZZZSECRET\"}",
      "[1e999, \"SECRET\"]",
      "{\"token\":SECRET}",
      "{} SECRET",
      std::string("{}\0SECRET", 9),
  };
  for (const auto& [name, read] : readers) {
    for (const std::string& text : texts) {
      try {
        read(text);
        ADD_FAILURE() << name << ": " << text;
      } catch (const Error& e) {
        EXPECT_EQ(e.message().find("SECRET"), std::string::npos) << name << ": " << e.message();
        EXPECT_TRUE(e.message().starts_with("Invalid JSON")) << name << ": " << e.message();
      }
    }
  }
}

// JSON text is one value and nothing else: no byte-order mark before it, no
// NUL byte anywhere (the reader would stop there).
TEST(JsonLocation, RefusesAByteOrderMarkAndANulByte) {
  const std::pair<std::string, std::string> cases[] = {
      {"\xEF\xBB\xBF{}", "Invalid JSON at line 1, column 1"},
      {std::string("{}\0", 3), "Invalid JSON at line 1, column 3"},
      {std::string("{}\n\0{}", 6), "Invalid JSON at line 2, column 1"},
      {std::string("[\"a\0\"]", 6), "Invalid JSON at line 1, column 4"},
  };
  for (const auto& [text, message] : cases) {
    for (auto read : {parse_json, parse_json}) {
      try {
        // Default arguments do not travel with a function pointer, so the depth is passed
        // explicitly here.
        read(text, kJsonMaxDepth);
        ADD_FAILURE() << text;
      } catch (const Error& e) {
        EXPECT_EQ(e.message(), message) << text;
      }
    }
  }
  // A state file saved by an editor with the mark still reads.
  EXPECT_EQ(parse_state_json("\xEF\xBB\xBF{\"a\":1}").dump(), R"({"a":1})");
}

}  // namespace
}  // namespace tarv
