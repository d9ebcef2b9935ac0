#include "util/large_json.hpp"

#include <gtest/gtest.h>

#include "util/error.hpp"

namespace tarv {
namespace {

// The outcome of a reader as text: the value with each number's kind, or the
// error's message.
std::string outcome(const std::function<Json()>& read) {
  std::function<std::string(const Json&)> show = [&](const Json& value) -> std::string {
    if (value.is_number_unsigned()) return "u" + value.dump();
    if (value.is_number_integer()) return "i" + value.dump();
    if (value.is_number_float()) return "f" + value.dump();
    std::string out;
    if (value.is_object()) {
      for (const auto& [key, member] : value.items()) out += key + "=" + show(member) + ";";
      return "{" + out + "}";
    }
    if (value.is_array()) {
      for (const Json& item : value) out += show(item) + ",";
      return "[" + out + "]";
    }
    return value.dump();
  };
  try {
    return show(read());
  } catch (const Error& e) {
    return "error: " + e.message();
  }
}

TEST(LargeJson, AnswersAsTheProgramsOwnReader) {
  const std::string big(100 * 1024, 'b');
  const std::string texts[] = {
      R"({"a":1,"b":-2,"c":2.5,"d":1.0,"f":18446744073709551615,"g":9223372036854775808})",
      R"({"a":"x","b":true,"c":null,"d":[],"e":{},"f":[1,[2,{"g":"\u00e9\ud83d\ude00\u0000"}]]})",
      R"({"k":1,"j":2,"k":3})",                      // a repeated key: first place, last value
      R"( [1, 2] )", R"("text")", "0", "",            // scalars, and nothing
      R"({"a":123456789012345678901234567890})",      // beyond 64 bits: a float
      R"({"a":1e400})", R"({"a":01})", R"({"a":1.})", R"({"a":"\ud800"})", "{\"a\":\"\xff\"}",
      "{\"a\":\"\x01\"}", R"({"a":1} x)", R"({"a":1)", "\xef\xbb\xbf{}", std::string("{}\0x", 4), std::string("[1,\0]", 5),
      std::string(128, '[') + std::string(128, ']'), std::string(129, '[') + std::string(129, ']'),
      std::string(130, '[') + std::string(130, ']'),
      R"({"body":")" + big + R"(","n":[1,2,3]})",    // past the kept parser's size
      R"({"body":")" + big + R"(",)",
  };
  for (const std::string& text : texts) {
    EXPECT_EQ(outcome([&] { return parse_large_json(text); }), outcome([&] { return parse_json(text); }))
        << text.substr(0, 80);
  }
  // Only the wanted members, read as the whole document would give them.
  const Json wanted = Json::parse(R"({"a":{"b":null},"c":null,"d":{"e":null}})");
  const std::string text = R"({"x":[1],"a":{"b":[1,{"y":2}],"z":3},"c":{"w":1.0},"d":"whole","c":-4,"a":{"b":5}})";
  EXPECT_EQ(parse_large_json(text, wanted).dump(), R"({"a":{"b":5},"c":-4,"d":"whole"})");
  EXPECT_EQ(parse_large_json("[1,{\"a\":1}]", wanted).dump(), "[1,{\"a\":1}]");
  // simdjson does not tell -0 from 0: the same integer 0, unsigned here.
  EXPECT_EQ(parse_large_json("-0").dump(), parse_json("-0").dump());
}

}  // namespace
}  // namespace tarv
