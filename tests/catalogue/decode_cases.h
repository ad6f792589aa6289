// Table-driven decoding checks: each case is an arguments object (JSON
// text) and either the decoder's exact refusal or a check of the record.
#pragma once

#include "catalogue/record_decode.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tq::catalogue::testing {

template <class P>
struct DecodeCase {
  DecodeCase(std::string arguments_json, std::string expected_refusal,
             std::function<void(const P&)> check_record = {})
      : arguments(std::move(arguments_json)), refusal(std::move(expected_refusal)), check(std::move(check_record)) {}

  std::string arguments;
  std::string refusal;  // empty: decoding succeeds
  std::function<void(const P&)> check;
};

template <class P>
void expect_decoding(const std::vector<DecodeCase<P>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    auto decoded = decode_record<P>(Json::parse(c.arguments));
    if (c.refusal.empty()) {
      ASSERT_TRUE(decoded.ok()) << decoded.error().text;
      if (c.check) c.check(decoded.value());
    } else {
      ASSERT_FALSE(decoded.ok()) << "decoded, but expected: " << c.refusal;
      EXPECT_EQ(decoded.error().text, c.refusal);
    }
  }
}

inline std::vector<std::string> names_of(const ExtraArguments& extra) {
  std::vector<std::string> names;
  for (const auto& [name, value] : extra) names.push_back(name);
  return names;
}

}  // namespace tq::catalogue::testing
