/*
 * Checks two layers of settings code: readers that fetch an environment variable, and rules that
 * turn optional text into switches, weights, counts, integers or token matches. The "once" readers
 * share a process-wide memory of the first read, so the fixture clears both the variable and that
 * memory around its tests. The rule tests pass their text in directly, with nullopt standing for
 * an unset variable, and so need no fixture. The last test covers the white space trimming and
 * UTF-8 checking of text.
 */
#include "base/settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"

namespace tq::base {
namespace {

using Value = std::optional<std::string>;

class EnvTest : public ::testing::Test {
 protected:
  static constexpr const char* kName = "TAVELQUORN_BASE_TEST_SETTING";
  void SetUp() override {
    ::unsetenv(kName);
    // Clearing the variable is not enough: a value remembered by an earlier test in the same
    // process would still be returned by the "once" readers.
    reset_env_cache_for_testing();
  }
  void TearDown() override {
    ::unsetenv(kName);
    reset_env_cache_for_testing();
  }
};

TEST_F(EnvTest, FirstReadIsKeptForTheProcess) {
  ::setenv(kName, "first", 1);
  EXPECT_EQ(env_text_once(kName), "first");
  ::setenv(kName, "second", 1);
  EXPECT_EQ(env_text_once(kName), "first");
  // This is the first call for bytes, made after the variable became "second", yet it must answer
  // "first". The text and byte readers therefore share one remembered read.
  EXPECT_EQ(env_bytes_once(kName), "first");
  EXPECT_EQ(env_text_now(kName), "second");
  ::unsetenv(kName);
  EXPECT_EQ(env_text_once(kName), "first");
  EXPECT_EQ(env_text_now(kName), std::nullopt);

  reset_env_cache_for_testing();
  EXPECT_EQ(env_text_once(kName), std::nullopt);
  // Unset is remembered as well.
  ::setenv(kName, "late", 1);
  EXPECT_EQ(env_text_once(kName), std::nullopt);
}

TEST_F(EnvTest, ConcurrentFirstReadersAllSeeOneValue) {
  ::setenv(kName, "7", 1);
  std::vector<std::optional<std::string>> seen(8);
  std::vector<std::thread> threads;
  // The index is captured by value because the loop goes on changing it. Each thread writes only
  // its own element and the vector keeps its size, so no lock is needed; the joins below must come
  // before the results are read.
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = env_text_once(kName); });
  for (auto& t : threads) t.join();
  for (const auto& v : seen) EXPECT_EQ(v, "7");
}

TEST_F(EnvTest, ValueThatIsNotUtf8IsNoText) {
  ::setenv(kName, "/models/caf\xe9.gguf", 1);
  // Byte 0xe9 opens a three-byte UTF-8 sequence, but a full stop follows, so the value is
  // malformed. The byte readers still hand it over unchanged.
  EXPECT_EQ(env_bytes_now(kName), "/models/caf\xe9.gguf");
  EXPECT_EQ(env_text_now(kName), std::nullopt);
  EXPECT_EQ(env_text_once(kName), std::nullopt);
  // Read after the text reader has answered nullopt: refusing the value as text must not lose the
  // remembered bytes.
  EXPECT_EQ(env_bytes_once(kName), "/models/caf\xe9.gguf");
}

TEST(SettingRules, Switch) {
  const struct {
    Value value;
    bool on;
    // The raw rule does not trim, so " 0 " turns the switch off under the first rule but leaves it
    // on under this one. Words such as "false" and "off" leave both on.
    bool raw_on;
  } cases[] = {
      {std::nullopt, true, true}, {"", true, true},        {"0", false, false}, {" 0 ", false, true},
      {"\t0\n", false, true},     {"00", true, true},      {"false", true, true}, {"off", true, true},
      {"1", true, true},          {"\u00a00\u3000", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_switch(c.value), c.on) << c.value.value_or("<unset>");
    EXPECT_EQ(read_raw_switch(c.value), c.raw_on) << c.value.value_or("<unset>");
  }
}

TEST(SettingRules, Weight) {
  const float kDefault = 0.012f;
  const struct {
    Value value;
    // Overflow and underflow differ: 1e39 is beyond the range of float and gives the default,
    // while 1e-50 becomes 0. Negative weights give the default, except "-0", which reads as 0.
    float expected;
  } cases[] = {
      {std::nullopt, kDefault}, {"0.02", 0.02f}, {".5", 0.5f},      {"2e-2", 0.02f},     {" 3 ", 3.0f},
      {"+1.5", 1.5f},           {"5.", 5.0f},    {"0", 0.0f},       {"-0", 0.0f},        {"-0.1", kDefault},
      {"inf", kDefault},        {"NaN", kDefault}, {"abc", kDefault}, {"1e39", kDefault}, {"1e-50", 0.0f},
      {"", kDefault},           {"+", kDefault}, {"+-1", kDefault}, {"0x10", kDefault},  {"1.5x", kDefault},
  };
  for (const auto& c : cases) {
    const float got = read_weight(c.value, kDefault);
    EXPECT_EQ(got, c.expected) << c.value.value_or("<unset>");
    // Negative zero compares equal to zero, so the check above would let it through; the sign bit
    // tells them apart.
    EXPECT_FALSE(std::signbit(got)) << c.value.value_or("<unset>");
  }
}

TEST(SettingRules, CountAndInteger) {
  const struct {
    Value value;
    std::optional<uint64_t> count;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"8", 8},
      {"+8", 8},
      {" 200 ", 200},
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-1", std::nullopt},
      {"++8", std::nullopt},
      {"8 handles", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_count(c.value), c.count) << c.value.value_or("<unset>");
  EXPECT_EQ(read_count(Value("x"), 64), 64u);
  EXPECT_EQ(read_count(Value("0"), 64), 0u);
  EXPECT_EQ(read_count_in_range(Value("12"), 1, 64, 4), 12u);
  // Out of range means the fallback 4, not the nearest bound: 0 does not become 1, and 65 does not
  // become 64.
  EXPECT_EQ(read_count_in_range(Value("0"), 1, 64, 4), 4u);
  EXPECT_EQ(read_count_in_range(Value("65"), 1, 64, 4), 4u);

  EXPECT_EQ(parse_integer(Value("-3")), -3);
  EXPECT_EQ(parse_integer(Value(" +12 ")), 12);
  // The magnitude here is one more than INT64_MAX, so it is valid only with the minus sign; the
  // next check refuses it without.
  EXPECT_EQ(parse_integer(Value("-9223372036854775808")), INT64_MIN);
  EXPECT_EQ(parse_integer(Value("9223372036854775808")), std::nullopt);
  EXPECT_EQ(parse_integer(Value("4x")), std::nullopt);
  EXPECT_EQ(parse_integer(Value("-")), std::nullopt);
  EXPECT_EQ(parse_integer(std::nullopt), std::nullopt);
}

TEST(SettingRules, Token) {
  EXPECT_TRUE(read_token(Value(" 1 "), {"1"}, Trim::kWhiteSpace, LetterCase::kExact));
  EXPECT_FALSE(read_token(Value(" 1"), {"1"}, Trim::kNone, LetterCase::kExact));
  EXPECT_FALSE(read_token(Value("01"), {"1"}, Trim::kNone, LetterCase::kExact));
  EXPECT_TRUE(read_token(Value("EXCLUSIVE"), {"exclusive"}, Trim::kWhiteSpace, LetterCase::kIgnoreAscii));
  EXPECT_FALSE(read_token(Value("exclusive1"), {"exclusive"}, Trim::kWhiteSpace, LetterCase::kIgnoreAscii));
  EXPECT_TRUE(read_token(Value("True"), {"1", "true"}, Trim::kWhiteSpace, LetterCase::kIgnoreAscii));
  EXPECT_TRUE(read_token(Value("YES"), {"1", "true", "TRUE", "yes", "YES"}, Trim::kWhiteSpace, LetterCase::kExact));
  EXPECT_FALSE(read_token(Value("Yes"), {"1", "true", "TRUE", "yes", "YES"}, Trim::kWhiteSpace, LetterCase::kExact));
  EXPECT_FALSE(read_token(std::nullopt, {"1"}, Trim::kNone, LetterCase::kExact));
}

TEST(Text, TrimUnicodeSpaceAndUtf8) {
  EXPECT_EQ(trim_unicode_space(" \t\r\n x y \v\f"), "x y");
  EXPECT_EQ(trim_unicode_space("\u00a0\u2003\u3000x\u2028\u0085"), "x");
  EXPECT_EQ(trim_unicode_space("\u200bx"), "\u200bx");  // zero-width space is not white space
  EXPECT_EQ(trim_unicode_space("   "), "");
  EXPECT_EQ(trim_unicode_space("caf\u00e9 "), "caf\u00e9");
  EXPECT_TRUE(is_valid_utf8("caf\u00e9 \U0001F600"));
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // past U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xe2\x82"));          // cut short

  // A bad or a good sequence at every place around the eight-byte ASCII
  // steps, and at the end.
  struct Case {
    std::string_view sequence;
    bool valid;
  };
  const Case cases[] = {{"\xc0\xaf", false}, {"\xed\xa0\x80", false}, {"\xe2\x82", false},
                        {"\x80", false},       {"\xff", false},         {"\u00e9", true},
                        {"\U0001F600", true}};
  for (const Case& c : cases) {
    // Lengths 0 to 17 put the sequence before, across and after the boundaries at 8 and 16 bytes.
    for (size_t before = 0; before <= 17; ++before) {
      // With nothing after it, a cut sequence runs into the end of the text; with 9 bytes after
      // it, a full eight-byte step can follow.
      for (size_t after : {0, 1, 9}) {
        const std::string text = std::string(before, 'a') + std::string(c.sequence) + std::string(after, 'b');
        EXPECT_EQ(is_valid_utf8(text), c.valid)
            << before << " before, " << after << " after";
      }
    }
  }
}

}  // namespace
}  // namespace tq::base
