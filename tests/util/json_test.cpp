/*
 * Fixes the exact results of small helpers for JSON values, hashes, identifiers, timestamps,
 * repository names and paths, and error chains. The tests do not depend on each other; they feed
 * literal inputs, in tables or inline, and compare the results. JSON edits change one value in
 * place, so within that test each expectation rests on the edits before it. The error tests nest
 * throws and rethrows, capture the result as an exception_ptr, and then format it or search it for
 * a typed cause.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

#include <boost/system/system_error.hpp>

#include "util/error.hpp"
#include "util/ids.hpp"
#include "util/json.hpp"
#include "util/repo_path.hpp"
#include "util/time.hpp"

namespace tarv {
namespace {

TEST(JsonFields, TolerantAndStrictReads) {
  Json arr = Json::parse("[1]");
  Json obj = Json::parse(R"({"a":"x","n":7,"z":null})");
  EXPECT_EQ(json_str_field(obj, "a"), "x");
  // The keys cover a number, a null and an absent member. The tolerant read turns each into an
  // empty string, while the strict one throws and names the key.
  for (const char* key : {"n", "z", "missing"}) {
    EXPECT_EQ(json_str_field(obj, key), "");
    try {
      required_str_field(obj, key);
      FAIL() << key;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), std::string("Missing or invalid ") + key);
    }
  }
  // An array is handled like an object that lacks the member: empty from the tolerant read, an
  // error from the strict one.
  EXPECT_EQ(json_str_field(arr, "a"), "");
  EXPECT_THROW(required_str_field(arr, "a"), Error);
}

TEST(JsonTruthy, Table) {
  struct Case { const char* json; bool truthy; };
  // Zero in each written form, the empty string, null and false are falsy. The string "0" and
  // empty containers are truthy, as in JavaScript.
  for (auto c : {Case{"0", false}, Case{"0.0", false}, Case{"-0.0", false}, Case{"\"\"", false},
                 Case{"null", false}, Case{"false", false}, Case{"\"0\"", true}, Case{"[]", true},
                 Case{"{}", true}, Case{"-1", true}, Case{"0.5", true}, Case{"true", true}}) {
    EXPECT_EQ(json_truthy(Json::parse(c.json)), c.truthy) << c.json;
  }
}

TEST(JsonNumbers, NormalizeIntegralFloats) {
  // The value 1e19 lies above the signed 64-bit maximum, about 9.22e18, but below the unsigned
  // one, about 1.84e19, so it becomes an unsigned integer. 1e30 fits neither and stays a float.
  Json v = Json::parse(R"({"a":5000.0,"b":[-3.0,{"c":2.5}],"d":-0.0,"e":1e19,"f":1e30})");
  normalize_json_numbers(v);
  // Whole values that are not negative become unsigned and negative ones signed; -0.0 loses its
  // sign and becomes unsigned 0.
  EXPECT_TRUE(v["a"].is_number_unsigned());
  EXPECT_EQ(v["a"].get<std::uint64_t>(), 5000u);
  EXPECT_TRUE(v["b"][0].is_number_integer());
  EXPECT_EQ(v["b"][0].get<std::int64_t>(), -3);
  EXPECT_TRUE(v["b"][1]["c"].is_number_float());
  EXPECT_TRUE(v["d"].is_number_unsigned());
  EXPECT_EQ(v["e"].get<std::uint64_t>(), 10000000000000000000ull);
  EXPECT_TRUE(v["f"].is_number_float());
  EXPECT_EQ(compact_json(v), R"({"a":5000,"b":[-3,{"c":2.5}],"d":0,"e":10000000000000000000,"f":1e+30})");
}

TEST(JsonEqual, OrderFreeObjectsAndStrictNumberForms) {
  EXPECT_TRUE(json_equal(Json::parse(R"({"a":1,"b":[2]})"), Json::parse(R"({"b":[2],"a":1})")));
  EXPECT_TRUE(json_equal(Json::parse("5"), Json(5)));  // unsigned vs signed
  EXPECT_FALSE(json_equal(Json::parse("2"), Json::parse("2.0")));
  // Cast to a signed 64-bit integer, 18446744073709551615 (2^64 - 1) becomes -1, so a comparison
  // made after such a cast would wrongly find these equal.
  EXPECT_FALSE(json_equal(Json::parse("-1"), Json::parse("18446744073709551615")));
  EXPECT_FALSE(json_equal(Json(nullptr), Json::parse(R"("")")));
  EXPECT_FALSE(json_equal(Json::parse(R"({"a":1})"), Json::parse(R"({"a":1,"b":2})")));
}

TEST(JsonEdits, RemoveMovesLastMemberIntoGap) {
  Json v = Json::parse(R"({"a":1,"b":2,"c":3,"d":4})");
  // Removing b moves d, the last member, into second place. Removing c afterwards takes the last
  // member itself, so nothing moves.
  EXPECT_TRUE(json_remove_member(v, "b"));
  EXPECT_EQ(compact_json(v), R"({"a":1,"d":4,"c":3})");
  EXPECT_TRUE(json_remove_member(v, "c"));
  EXPECT_EQ(compact_json(v), R"({"a":1,"d":4})");
  EXPECT_FALSE(json_remove_member(v, "zz"));
  // Setting an existing key keeps its position, while a new key goes to the end.
  json_set(v, "a", 9);
  json_set(v, "e", 5);
  EXPECT_EQ(compact_json(v), R"({"a":9,"d":4,"e":5})");
}

TEST(JsonText, CompactEscapingAndLossyOutput) {
  Json v = {{"s", "a/\"\\\x01\n é"}};
  EXPECT_EQ(compact_json(v), "{\"s\":\"a/\\\"\\\\\\u0001\\n é\"}");
  Json bad = std::string("x\xff");
  // A lone 0xFF byte is not valid UTF-8; the output replaces it with U+FFFD, bytes EF BF BD,
  // instead of throwing.
  EXPECT_EQ(compact_json(bad), "\"x\xEF\xBF\xBD\"");
}

TEST(JsonText, ParseRefusesDeepNesting) {
  // The brackets are balanced, so only the depth can be refused: 200 levels exceed the default
  // limit but not the 300 given below.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  EXPECT_THROW(parse_json(deep), Error);
  EXPECT_NO_THROW(parse_json(deep, 300));
  EXPECT_THROW(parse_json("{"), Error);
}

// The nesting limit costs no more than the reading: a long array of objects
// (a worker's maintenance answer names tens of thousands of jobs) is read in
// time that grows with its length, and brackets inside strings do not nest.
TEST(JsonText, ALongArrayOfObjectsIsReadAtTheCostOfItsLength) {
  constexpr std::size_t kObjects = 50000;
  std::string text = "[";
  // Each id reads as [[{ followed by an escaped quote. A depth counter that took brackets in
  // strings as nesting, or the escaped quote as the end of the string, would go wrong here.
  for (std::size_t i = 0; i < kObjects; ++i) text += i == 0 ? R"({"id":"[[{\"","n":1})" : R"(,{"id":"[[{\"","n":1})";
  text += "]";
  const auto started = std::chrono::steady_clock::now();
  // Depth 2 is exactly what the text needs: the outer array and one object inside it.
  const Json read = parse_json(text, 2);
  // The steady clock does not jump when the wall clock is set, so only elapsed time counts against
  // the bound.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  ASSERT_EQ(read.size(), kObjects);
  EXPECT_EQ(read[kObjects - 1]["id"], "[[{\"");
}

TEST(Fingerprints, StringHashesItsOwnBytes) {
  // A string is hashed as its raw bytes without JSON quotes, which gives the well-known SHA-256
  // test vector for abc. Other values are hashed as their compact text, so key order affects the
  // result.
  EXPECT_EQ(sha256_hex_of_json(Json("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex_of_json(Json::parse(R"({"b":1,"a":[true]})")),
            sha256_hex(R"({"b":1,"a":[true]})"));
  auto id = random_hex_id();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(id, random_hex_id());
}

TEST(Time, Rfc3339HasThreeDigitsAndZ) {
  EXPECT_EQ(format_rfc3339_ms(1772600767089), "2026-03-04T05:06:07.089Z");
  EXPECT_EQ(format_rfc3339_ms(0), "1970-01-01T00:00:00.000Z");
  // The length is fixed: 10 for the date, 1 for T, 12 for the time with milliseconds and 1 for Z.
  EXPECT_EQ(now_rfc3339().size(), 24u);
}

TEST(RepoNames, ParseTable) {
  EXPECT_EQ(parse_repo_full_name("Octo-Org/My.Repo_1"), "octo-org/my.repo_1");
  // The list covers wrong part counts, empty halves, the names "." and "..", a space and a
  // non-ASCII letter; all end in the same message.
  for (const char* bad : {"owner/repo/extra", "owner/", "/repo", "./repo", "owner/..", "ow ner/repo",
                          "own\xc3\xa9r/repo", "owner", ""}) {
    try {
      parse_repo_full_name(bad);
      FAIL() << bad;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "Expected owner/repository");
    }
  }
}

TEST(RepoPaths, RuleTable) {
  struct Case { std::string path; bool ok; };
  // A leading "./" is accepted. Refused are ".." as a component, empty components from a doubled
  // or trailing slash, absolute paths, backslashes, line breaks and NUL.
  for (const auto& c : {Case{"src/main.c", true}, Case{"./src/a", true}, Case{"a b/é", true},
                        Case{"", false}, Case{"/etc/passwd", false}, Case{"a/../b", false},
                        Case{"..", false}, Case{"a/", false}, Case{"a//b", false},
                        Case{"a\\b", false}, Case{"a\nb", false}, Case{"a\rb", false},
                        Case{std::string("a\0b", 3), false}}) {
    EXPECT_EQ(is_valid_repository_path(c.path), c.ok) << c.path;
  }
}

// The extra field lets the lookup below show that it reaches the thrown object itself, not a copy
// cut down to Error.
struct TypedError : Error {
  TypedError() : Error("typed") {}
  int code = 7;
};

TEST(Errors, ChainReportAndTypedLookup) {
  std::exception_ptr chain;
  try {
    try {
      try {
        throw TypedError();
      } catch (...) {
        // The helper receives only the text and takes the exception being handled as the cause, so
        // it has to be called inside a handler.
        rethrow_with_context("middle");
      }
    } catch (...) {
      rethrow_with_context("outer");
    }
  } catch (...) {
    // The exception_ptr keeps the error and its causes alive after the handler ends; the pointer
    // found below relies on that.
    chain = std::current_exception();
  }
  EXPECT_EQ(format_error_report(chain), "Error: outer\n  Cause: middle\n  Cause: typed\n");
  const auto* typed = find_cause<TypedError>(chain);
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->code, 7);
  EXPECT_EQ(find_cause<std::bad_alloc>(chain), nullptr);
  EXPECT_EQ(format_error_report(std::make_exception_ptr(Error("alone"))), "Error: alone\n");
  // When the callable succeeds, its result passes through and the context text goes unused.
  auto value = with_context("ctx", [] { return 3; });
  EXPECT_EQ(value, 3);
}

TEST(Errors, SystemErrorsShowTheirMessageWithoutCodeOrSourceLocation) {
  // An error_code stores only a pointer to its source location, so the location needs static
  // storage to outlive the copies of the code held in exceptions.
  static constexpr boost::source_location here = BOOST_CURRENT_LOCATION;
  const boost::system::error_code refused(ECONNREFUSED, boost::system::system_category(), &here);
  std::exception_ptr chain;
  try {
    try {
      throw boost::system::system_error(refused);
    } catch (...) {
      rethrow_with_context("Could not reach Tarv");
    }
  } catch (...) {
    chain = std::current_exception();
  }
  EXPECT_EQ(format_error_report(chain), "Error: Could not reach Tarv\n  Cause: Connection refused\n");
  // A prefix given by the thrower stays.
  EXPECT_EQ(format_error_report(std::make_exception_ptr(boost::system::system_error(refused, "connect"))),
            "Error: connect: Connection refused\n");
}

}  // namespace
}  // namespace tarv
