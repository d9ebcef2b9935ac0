// The shared checks of the comparison: revisions, paths, argument lists,
// paging, character slicing and UTF-16 order.
#include <limits>

#include <gtest/gtest.h>

#include "inspection/comparison.hpp"
#include "util/unicode.hpp"

namespace tarv {
namespace {

// Returns an empty string when nothing is thrown, so a table can expect "" for accepted input.
// Only Error is caught; any other exception leaves the test and fails it.
std::string message_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.message();
  }
  return "";
}

const std::string kSha1(40, 'a');
// 64 characters that mix digits with a letter, so both lengths and both kinds of hex digit are
// covered.
const std::string kSha256 = std::string(63, '0') + "f";

TEST(ComparisonTest, RevisionsAreFullLowerCaseObjectNames) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {kSha1, true},
      {kSha256, true},
      {std::string(40, 'A'), false},
      {std::string(39, 'a'), false},
      {std::string(65, 'a'), false},
      {std::string(39, 'a') + "g", false},
      {"HEAD", false},
      {"", false},
  };
  // The refused rows each miss the rule in one way: upper case, one character short of 40, one
  // beyond 64, a letter that is no hex digit, a symbolic name, and nothing at all.
  for (const auto& c : cases) {
    EXPECT_EQ(message_of([&] { check_git_revision(c.text); }), c.valid ? "" : "Invalid Git revision") << c.text;
  }
}

TEST(ComparisonTest, SourceFieldsAreCheckedInOrder) {
  const Json source{{"dir", "/r"}, {"head", kSha1}, {"base", kSha256}};
  // The base comes before the head, although the source lists them the other way round; swapped,
  // added lines would show as removed.
  EXPECT_EQ(comparison_diff_args(source, Json("src/a.c")),
            (std::vector<std::string>{"diff", "--no-ext-diff", "--no-textconv", "--no-renames", "--unified=5", kSha256,
                                      kSha1, "--", "src/a.c"}));
  // Without a path both "--" and the path are left out: 9 arguments less 2 are 7.
  EXPECT_EQ(comparison_diff_args(source, std::nullopt).size(), 7u);
  EXPECT_EQ(tree_listing_args(kSha1), (std::vector<std::string>{"ls-tree", "-r", "--name-only", "-z", kSha1}));
  EXPECT_EQ(inspection_source_dir(source), "/r");

  // Rows with two faults fix the order of the checks: a bad base together with the path "../a"
  // reports the revision. A field of the wrong type counts as missing, and a null path is an
  // invalid path, unlike nullopt, which means none was given.
  const struct {
    Json source;
    std::optional<Json> path;
    std::string message;
  } cases[] = {
      {Json{{"head", kSha1}}, Json("a"), "Missing inspection field base"},
      {Json::array(), Json("a"), "Missing inspection field base"},
      {Json{{"base", 5}, {"head", kSha1}}, Json("a"), "Missing inspection field base"},
      {Json{{"base", kSha1}}, Json("a"), "Missing inspection field head"},
      {Json{{"base", "abc"}, {"head", kSha1}}, Json("../a"), "Invalid Git revision"},
      {Json{{"base", kSha1}, {"head", kSha1}}, Json("../a"), "Invalid repository path"},
      {Json{{"base", kSha1}, {"head", kSha1}}, Json(nullptr), "Invalid repository path"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of([&] { comparison_diff_args(c.source, c.path); }), c.message) << c.source.dump();
  }
  EXPECT_EQ(message_of([] { inspection_source_dir(Json{{"dir", 1}}); }), "Missing inspection field dir");
  // The path comes back as it was given; a leading "./" is neither refused nor removed.
  EXPECT_EQ(check_repository_path(Json("./a/b")), "./a/b");
}

TEST(ComparisonTest, PagingArguments) {
  const std::string refusal = "offset must be a nonnegative integer and count must be between 1 and 100";
  // Absent and null values take the defaults, offset 0 and count 100, and so do arguments that are
  // no object. 2.0 passes as a whole number. The largest offset is 2^53 - 1, the end of the range
  // in which a double holds every integer exactly, and one more is refused.
  const struct {
    Json arguments;
    std::uint64_t offset, count;
    bool refused;
  } cases[] = {
      {Json::object(), 0, 100, false},
      {Json::array({1}), 0, 100, false},
      {Json{{"offset", nullptr}, {"count", nullptr}}, 0, 100, false},
      {Json{{"offset", 2.0}, {"count", 5}}, 2, 5, false},
      {Json{{"offset", 9007199254740991ULL}, {"count", 100}}, 9007199254740991ULL, 100, false},
      {Json{{"offset", 9007199254740992ULL}}, 0, 0, true},
      {Json{{"offset", -1}}, 0, 0, true},
      {Json{{"offset", 1.5}}, 0, 0, true},
      {Json{{"offset", "3"}}, 0, 0, true},
      {Json{{"offset", true}}, 0, 0, true},
      {Json{{"count", 0}}, 0, 0, true},
      {Json{{"count", 101}}, 0, 0, true},
  };
  for (const auto& c : cases) {
    if (c.refused) {
      EXPECT_EQ(message_of([&] { parse_paging_arguments(c.arguments, 100); }), refusal) << c.arguments.dump();
      continue;
    }
    PageRequest page = parse_paging_arguments(c.arguments, 100);
    EXPECT_EQ(page.offset, c.offset) << c.arguments.dump();
    EXPECT_EQ(page.count, c.count) << c.arguments.dump();
  }
}

TEST(ComparisonTest, PagingAnswers) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // 8 + 5 passes the total of 10, so there is no next page; from offset 0 the next page starts at
  // 5.
  EXPECT_EQ(compact_json(paging_result(10, 8, 5)), R"({"offset":8,"total":10,"nextOffset":null,"truncated":false})");
  EXPECT_EQ(compact_json(paging_result(10, 0, 5)), R"({"offset":0,"total":10,"nextOffset":5,"truncated":true})");
  EXPECT_EQ(compact_json(paging_result(10, 20, 5)), R"({"offset":20,"total":10,"nextOffset":null,"truncated":false})");
  // Adding 1 to the largest value would wrap to 0 and look like a valid next page, so null is
  // expected. Below, max - 2 + 1 = max - 1 is still under the total and is returned.
  EXPECT_EQ(paging_result(kMax, kMax, 1)["nextOffset"], nullptr);
  EXPECT_EQ(paging_result(kMax, kMax - 2, 1)["nextOffset"], kMax - 1);
}

TEST(ComparisonTest, SlicesByCharactersInAnyChunking) {
  const std::string text = "a\u00e9\U0001F600b";
  // Starts at character 1 and takes 2, counting characters and not bytes: the text has 4
  // characters in 1 + 2 + 4 + 1 = 8 bytes.
  CharSlicer whole{1, 2, 0, {}};
  slice_chars(whole, text);
  CharSlicer pieces{1, 2, 0, {}};
  // next_scalar moves `pos` past one character, so each piece is a whole character and the slicer
  // has to carry its index from call to call.
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t start = pos;
    next_scalar(text, pos);
    slice_chars(pieces, text.substr(start, pos - start));
  }
  for (const auto* slicer : {&whole, &pieces}) {
    EXPECT_EQ(slicer->output, "\u00e9\U0001F600");
    // Characters behind the slice are counted too, so the index ends at the length of the text.
    EXPECT_EQ(slicer->index, 4u);
  }
  // The sum of these two wraps around in 64 bits, and still nothing may be selected.
  CharSlicer far{std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max(), 0, {}};
  slice_chars(far, text);
  EXPECT_EQ(far.output, "");
}

TEST(ComparisonTest, OrdersByUtf16CodeUnits) {
  // U+1F600 is stored as the surrogates D83D DE00, and D83D is below FF5E. By code point or by
  // UTF-8 bytes the order would be the reverse.
  EXPECT_TRUE(compare_utf16_order("\U0001F600", "\uFF5E"));
  EXPECT_FALSE(compare_utf16_order("\uFF5E", "\U0001F600"));
  EXPECT_TRUE(compare_utf16_order("ab", "abc"));
  // Equal strings are not less than each other, as a sort's comparison requires.
  EXPECT_FALSE(compare_utf16_order("abc", "abc"));
}

TEST(ComparisonTest, IncompleteUtf8TailsWaitForTheirRest) {
  const struct {
    std::string bytes;
    // The number of bytes at the end that begin a character still lacking its rest. E2 82 is two
    // bytes of a three-byte character, so 2; FF can begin no character, so 0.
    std::size_t tail;
  } cases[] = {
      {"ab", 0},           {"a\xc3", 1},     {"a\xe2\x82", 2}, {"a\xf0\x9f\x98", 3}, {"a\xe2\x82\xac", 0},
      {"a\xff", 0},        {"a\xe0\x80", 0},  // 0x80 cannot follow 0xE0: invalid now, not incomplete
      {"\xf0\x9f\x98\x80", 0}, {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_incomplete_tail(c.bytes), c.tail) << c.bytes.size();
}

}  // namespace
}  // namespace tarv
