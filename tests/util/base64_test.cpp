#include <gtest/gtest.h>

#include "util/base64.hpp"

namespace tarv {
namespace {

TEST(Base64, EncodesBothAlphabets) {
  struct Case { std::string bytes, standard, url; };
  for (const auto& c : {Case{"", "", ""}, Case{"f", "Zg==", "Zg"}, Case{"fo", "Zm8=", "Zm8"},
                        Case{"foo", "Zm9v", "Zm9v"}, Case{"\xfb\xff\xfe", "+//+", "-__-"}}) {
    EXPECT_EQ(base64_encode(c.bytes), c.standard);
    EXPECT_EQ(base64url_encode(c.bytes), c.url);
    EXPECT_EQ(base64url_decode(c.url), c.bytes);
  }
}

TEST(Base64, UrlDecodeIsStrict) {
  for (const char* bad : {"Zg==", "Zm8=", "Zh", "Zm9", "Z", "Zm9vZ", "+//+", "Zm 9v"}) {
    EXPECT_EQ(base64url_decode(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace tarv
