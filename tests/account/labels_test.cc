// The fixed labels and context texts: each of the width and last byte its
// format fixes, and no two alike (two purposes sharing a label would let a
// value made for one be taken for the other).
#include <gtest/gtest.h>

#include <set>

#include "account/labels.h"

namespace tq::account {
namespace {

TEST(Labels, WidthsLastBytesAndAllDistinct) {
  std::set<std::string_view> seen;
  for (const auto& label : kAllLabels) {
    SCOPED_TRACE(std::string(label.name));
    EXPECT_EQ(label.text.size(), label.width);
    const std::string_view body = label.last == 'z' ? label.text.substr(0, label.text.size() - 1) : label.text;
    for (char c : body) EXPECT_TRUE((c >= 0x20 && c < 0x7f) || c == '\n') << "ASCII only";
    if (label.last == 'z') {
      EXPECT_EQ(label.text.back(), '\0');
    }
    if (label.last == 'a') {
      EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(label.text.back())));
    }
    if (label.last == 'n') {
      EXPECT_EQ(label.text.back(), '\n');
    }
    EXPECT_TRUE(seen.insert(label.text).second) << "used twice";
  }
  EXPECT_EQ(seen.size(), kAllLabels.size());
}

}  // namespace
}  // namespace tq::account
