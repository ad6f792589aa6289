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
}

TEST(Base64, RefusesAnythingButThePaddedForm) {
  for (const char* text : {"AAE", "AAE==", "A=AE", " AAE=", "AAE=\n", "AA-_", "AAF=", "====", "AA=A"}) {
    EXPECT_FALSE(decode_base64(text).has_value()) << text;
  }
  EXPECT_EQ(decode_base64(""), "");
}

}  // namespace
}  // namespace tq::base
