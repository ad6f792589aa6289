// Standard padded base64: every length round-trips, and texts that are not
// exactly the padded form are refused.
#include <gtest/gtest.h>

#include "base/base64.h"

namespace tq::base {
namespace {

TEST(Base64, RoundTripsEveryLength) {
  std::string bytes;
  for (int n = 0; n < 12; ++n) {
    const std::string text = encode_base64(bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    EXPECT_EQ(decode_base64(text), bytes);
    bytes.push_back(static_cast<char>(0xF0 + n));
  }
  EXPECT_EQ(encode_base64("\xfb\xff"), "+/8=");
  std::string every_byte;
  for (int c = 0; c < 256; ++c) every_byte.push_back(static_cast<char>(c));
  EXPECT_EQ(encode_base64(every_byte).substr(0, 12), "AAECAwQFBgcI");
  EXPECT_EQ(decode_base64(encode_base64(every_byte)), every_byte);
}

TEST(Base64, RefusesAnythingButThePaddedForm) {
  for (const char* text : {"AAE", "AAE==", "A=AE", " AAE=", "AAE=\n", "AA-_", "AAF=", "====", "AA=A", "AB==",
                           "+/9=", "AA*A", "AAAA AAA"}) {
    EXPECT_FALSE(decode_base64(text).has_value()) << text;
  }
  EXPECT_EQ(decode_base64(""), "");
}

}  // namespace
}  // namespace tq::base
