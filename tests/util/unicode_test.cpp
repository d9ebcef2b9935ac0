#include <gtest/gtest.h>

#include "util/unicode.hpp"

namespace tarv {
namespace {

TEST(Utf8, LossyReplacesEachMaximalSubpart) {
  struct Case { std::string in, out; };
  const std::string r = "\xEF\xBF\xBD";
  for (const auto& c : {Case{"abc", "abc"}, Case{"a\xff" "b", "a" + r + "b"},
                        Case{"\xE2\x82", r},                         // truncated 3-byte: one subpart
                        Case{"\xE2\x82" "A", r + "A"},
                        Case{"\xED\xA0\x80", r + r + r},             // surrogate: each byte
                        Case{"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
                        Case{"\xC0\xAF", r + r}}) {
    EXPECT_EQ(utf8_lossy(c.in), c.out);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(Utf8, PrintableTextReplacesControlsButLineFeedAndTab) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case { std::string in, out; };
  for (const auto& c : {Case{"a\tb\nc", "a\tb\nc"},
                        Case{"\x1b]0;title\x07\x1b[31mred\r", r + "]0;title" + r + r + "[31mred" + r},
                        Case{std::string("a\0b", 3), "a" + r + "b"},
                        Case{"\x7f\xC2\x80\xC2\x9B" "2J\xC2\xA0", r + r + r + "2J\xC2\xA0"},  // DEL, C1; NBSP stays
                        Case{"\x9b" "2J", r + "2J"},                                         // a lone C1 byte
                        Case{"\xE2\x80\xA8\xF0\x9F\x98\x80", "\xE2\x80\xA8\xF0\x9F\x98\x80"}}) {
    EXPECT_EQ(printable_text(c.in), c.out);
  }
}

// Text inside one line of a notice: plain when it prints as it is, else
// quoted with its breaks and controls visible, never raw.
TEST(Utf8, InlineTextKeepsTheLineAndShowsWhatItHolds) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case { std::string in, out; };
  for (const auto& c : {Case{"j-1", "j-1"},
                        Case{"acme/widget#7", "acme/widget#7"},
                        Case{"n\xC3\xA9" "e x", "n\xC3\xA9" "e x"},  // non-ASCII and a blank stay
                        Case{"", R"("")"},
                        Case{"a\nb", R"("a\nb")"},
                        Case{"a\tb", R"("a\tb")"},
                        Case{"a\r\n", R"("a\r\n")"},
                        Case{std::string("a\0b", 3), R"("a\u0000b")"},
                        Case{"\x1b[31mred", R"("\u001b[31mred")"},
                        Case{"a\x7f", "\"a" + r + "\""},          // DEL, past what JSON escapes
                        Case{"a\xC2\x85" "b", "\"a" + r + "b\""},   // NEL
                        Case{"a\xff", "\"a" + r + "\""},          // not UTF-8
                        Case{R"("a")", R"("\"a\"")"},             // quoted text never reads as plain
                        Case{R"(a\nb)", R"("a\\nb")"}}) {
    EXPECT_EQ(inline_text(c.in), c.out) << c.out;
  }
}

TEST(Utf8, LengthsAndLowerCase) {
  EXPECT_EQ(utf16_length("a\xC3\xA9\xF0\x9F\x98\x80"), 4u);  // a, é, one astral pair
  EXPECT_EQ(scalar_count("a\xC3\xA9\xF0\x9F\x98\x80"), 3u);
  EXPECT_EQ(to_lower_full("\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCF\x82");  // ΟΣ -> ος (final sigma)
  EXPECT_EQ(to_lower_full("\xC4\xB0"), "i\xCC\x87");                  // İ -> i + combining dot
}

TEST(Utf8, TrimWhiteSpaceProperty) {
  EXPECT_EQ(trim_white_space(" \t\xC2\x85 x y\xE3\x80\x80\n"), "x y");  // U+0085, U+3000
  EXPECT_EQ(trim_white_space("\xEF\xBB\xBFx"), "\xEF\xBB\xBFx");         // U+FEFF is not White_Space
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_EQ(trim_white_space(std::string_view("x \xE3\x80", 4)), "x \xE3\x80");  // truncated tail stays in bounds
}

}  // namespace
}  // namespace tarv
