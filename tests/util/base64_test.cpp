/*
 * Checks base64 encoding and decoding in the standard and URL alphabets. One table is run in both
 * directions, then malformed text goes to each decoder: the URL one returns nullopt, the standard
 * one throws an Error naming the problem.
 */
#include <gtest/gtest.h>

#include "util/base64.hpp"
#include "util/error.hpp"

namespace tarv {
namespace {

TEST(Base64, EncodesBothAlphabets) {
  struct Case { std::string bytes, standard, url; };
  // The last case covers the symbols that differ: fb ff fe splits into the six-bit values 62, 63,
  // 63, 62.
  for (const auto& c : {Case{"", "", ""}, Case{"f", "Zg==", "Zg"}, Case{"fo", "Zm8=", "Zm8"},
                        Case{"foo", "Zm9v", "Zm9v"}, Case{"\xfb\xff\xfe", "+//+", "-__-"}}) {
    EXPECT_EQ(base64_encode(c.bytes), c.standard);
    EXPECT_EQ(base64url_encode(c.bytes), c.url);
    EXPECT_EQ(base64url_decode(c.url), c.bytes);
    EXPECT_EQ(base64_decode(c.standard), c.bytes);
  }
}

TEST(Base64, UrlDecodeIsStrict) {
  // "Zh" and "Zm9" have valid symbols but non-zero leftover bits: h is 100001, and one byte needs
  // only its top two.
  for (const char* bad : {"Zg==", "Zm8=", "Zh", "Zm9", "Z", "Zm9vZ", "+//+", "Zm 9v"}) {
    EXPECT_EQ(base64url_decode(bad), std::nullopt) << bad;
  }
}

TEST(Base64, StandardDecodeIsStrict) {
  struct Case { std::string text, message; };
  for (const auto& c : {Case{"Zg", "Invalid base64 length 2"}, Case{"Zm9vZ", "Invalid base64 length 5"},
                        Case{"-__-", "Invalid base64 symbol at offset 0"}, Case{"Zm 9", "Invalid base64 symbol at offset 2"},
                        Case{"Z===", "Invalid base64 symbol at offset 1"}, Case{"Zg=A", "Invalid base64 symbol at offset 2"},
                        Case{"====", "Invalid base64 symbol at offset 0"}, Case{"Zh==", "Invalid base64 padding"},
                        Case{"Zm9=", "Invalid base64 padding"}}) {
    try {
      base64_decode(c.text);
      ADD_FAILURE() << c.text;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.message) << c.text;
    }
  }
}

}  // namespace
}  // namespace tarv
