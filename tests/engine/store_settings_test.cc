// Each store setting's parse rule, as a table of values and what they give.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "engine/store_settings.h"

namespace tq::engine {
namespace {

// Checks the functions that turn an optional setting text into a value. Each test holds a table of
// raw texts, with an unset setting as the empty optional, and runs every row through the readers
// under test. A row carries the expected results side by side, so it shows where readers part over
// the same text, mostly in what they fall back to when it is unset or refused. No store is opened
// and the tests share no state beyond constants.
SettingValue v(const char* text) { return std::string(text); }
const SettingValue kUnset = std::nullopt;

struct SwitchCase {
  SettingValue value;
  bool expected;
};

TEST(StoreSettingsTest, SwitchesTurnOffOnlyForATrimmedZero) {
  const SwitchCase cases[] = {
      {kUnset, true}, {v(""), true},      {v("0"), false},    {v(" 0 "), false}, {v("\t0\n"), false},
      {v("00"), true}, {v("false"), true}, {v("off"), true},  {v("1"), true},    {v("0x"), true},
      // U+00A0 and U+3000 are Unicode white space too.
      {v("\xc2\xa0" "0\xe3\x80\x80"), false},
  };
  using Reader = bool (*)(const SettingValue&);
  // The shared signature lets one table cover all five readers, so each text must give the same
  // answer from each of them.
  const Reader switches[] = {date_slot_enabled_from, rerank_filtered_from, group_index_from,
                             rerank_outside_lock_from, recall_parallel_from};
  for (Reader read : switches)
    for (const auto& c : cases) EXPECT_EQ(read(c.value), c.expected) << (c.value ? *c.value : "<unset>");
  // The storage report switch is asked the other way round.
  for (const auto& c : cases) EXPECT_EQ(storage_report_disabled_from(c.value), !c.expected);
}

TEST(StoreSettingsTest, WeightsAreFiniteAndNotNegative) {
  struct Case {
    SettingValue value;
    // The fallbacks differ: a refused text gives 0.012 for user and injection but 0 for direct. An
    // accepted text gives the same number in all three.
    float user, direct, injection;
  };
  // 1e39 is well formed but above the largest float, about 3.4e38, so it falls back just as inf
  // does.
  const Case cases[] = {
      {kUnset, 0.012f, 0.0f, 0.012f},   {v("0.02"), 0.02f, 0.02f, 0.02f}, {v(" .5 "), 0.5f, 0.5f, 0.5f},
      {v("2e-2"), 0.02f, 0.02f, 0.02f}, {v("0"), 0.0f, 0.0f, 0.0f},       {v("-0"), 0.0f, 0.0f, 0.0f},
      {v("-0.1"), 0.012f, 0.0f, 0.012f}, {v("inf"), 0.012f, 0.0f, 0.012f}, {v("nan"), 0.012f, 0.0f, 0.012f},
      {v("abc"), 0.012f, 0.0f, 0.012f}, {v(""), 0.012f, 0.0f, 0.012f},    {v("1e39"), 0.012f, 0.0f, 0.012f},
  };
  for (const auto& c : cases) {
    const std::string shown = c.value ? *c.value : "<unset>";
    // Equality is exact but cannot tell -0 from 0, hence the separate sign check after the loop.
    EXPECT_EQ(user_bonus_from(c.value), c.user) << shown;
    EXPECT_EQ(direct_bonus_from(c.value), c.direct) << shown;
    EXPECT_EQ(injection_demotion_from(c.value), c.injection) << shown;
  }
  // -0 is read as a plain zero.
  EXPECT_FALSE(std::signbit(user_bonus_from(v("-0"))));
}

TEST(StoreSettingsTest, CountsAreDigitsWithAnOptionalPlus) {
  struct Case {
    SettingValue value;
    uint64_t max_keys;
    std::optional<uint64_t> seed;
  };
  // 18446744073709551615 is the largest 64-bit value. One more is refused, neither wrapped to 0
  // nor clamped, and 0 itself is a real value that does not mean the default.
  const Case cases[] = {
      {kUnset, 5000, std::nullopt},
      {v(" 200 "), 200, 200},
      {v("+8"), 8, 8},
      {v("0"), 0, 0},
      {v("18446744073709551615"), 18446744073709551615ull, 18446744073709551615ull},
      {v("18446744073709551616"), 5000, std::nullopt},
      {v(""), 5000, std::nullopt},
      {v("+"), 5000, std::nullopt},
      {v("-"), 5000, std::nullopt},
      {v("-1"), 5000, std::nullopt},
      {v("8 keys"), 5000, std::nullopt},
      {v("++8"), 5000, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string shown = c.value ? *c.value : "<unset>";
    EXPECT_EQ(selective_recall_max_keys_from(c.value), c.max_keys) << shown;
    EXPECT_EQ(deterministic_key_seed_from(c.value), c.seed) << shown;
  }
}

TEST(StoreSettingsTest, TokensAndTheLegacyOpenSwitch) {
  struct Case {
    SettingValue value;
    bool exclusive, legacy, fts_normalize;
  };
  // The " 1" row parts the two switches: open_legacy_from does not trim, while fts_normalize_from
  // does.
  const Case cases[] = {
      {kUnset, false, false, false},        {v("exclusive"), true, false, false},
      {v(" Exclusive "), true, false, false}, {v("EXCLUSIVE"), true, false, false},
      {v("exclusive1"), false, false, false}, {v("yes"), false, false, false},
      {v("1"), false, true, true},            {v(" 1"), false, false, true},
      {v("true"), false, false, false},        {v(" TRUE "), false, false, false},
      {v("01"), false, false, false},
  };
  for (const auto& c : cases) {
    const std::string shown = c.value ? *c.value : "<unset>";
    EXPECT_EQ(store_lock_exclusive_from(c.value), c.exclusive) << shown;
    EXPECT_EQ(open_legacy_from(c.value), c.legacy) << shown;
    EXPECT_EQ(fts_normalize_from(c.value), c.fts_normalize) << shown;
  }
}

}  // namespace
}  // namespace tq::engine
