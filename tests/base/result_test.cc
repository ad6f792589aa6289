/*
 * Checks a return type that holds either a value or an error: reading each side, passing errors up
 * through the macros, and moving a value out. Small digit parsers supply the failures, and
 * sum_of_digits has a wider error type than the functions it calls, so errors are converted as
 * they leave it.
 */
#include "base/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tq {
namespace {

enum class ParseError { kEmpty, kNotANumber };
struct AppError {
  std::string what;
  AppError() = default;
  AppError(ParseError e) : what(e == ParseError::kEmpty ? "empty" : "not a number") {}  // NOLINT: implicit on purpose
};

Result<int, ParseError> parse_digit(const std::string& s) {
  // Tested first so that an empty string gets its own error and not the one for a wrong length.
  if (s.empty()) return make_err(ParseError::kEmpty);
  if (s.size() != 1 || s[0] < '0' || s[0] > '9') return make_err(ParseError::kNotANumber);
  return s[0] - '0';
}

Status<ParseError> check_digit(const std::string& s) {
  // Only success or failure is kept here; the digit itself is dropped.
  TQ_TRY(parse_digit(s));
  return {};
}

// Errors pass through TQ_ASSIGN_OR_RETURN and TQ_TRY into a wider error type.
Result<int, AppError> sum_of_digits(const std::string& a, const std::string& b) {
  TQ_ASSIGN_OR_RETURN(int x, parse_digit(a));
  TQ_ASSIGN_OR_RETURN(const int y, parse_digit(b));
  // b has already parsed, so this cannot fail; it puts TQ_TRY on a Status to use where the error
  // types differ.
  TQ_TRY(check_digit(b));
  return x + y;
}

TEST(Result, ValueOrError) {
  const auto ok = parse_digit("7");
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(static_cast<bool>(ok));
  EXPECT_EQ(*ok, 7);
  EXPECT_EQ(ok.value_or(-1), 7);

  const auto bad = parse_digit("x");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), ParseError::kNotANumber);
  EXPECT_EQ(bad.value_or(-1), -1);
}

TEST(Result, PropagationThroughMacros) {
  EXPECT_EQ(sum_of_digits("3", "4").value(), 7);
  EXPECT_EQ(sum_of_digits("", "4").error().what, "empty");
  EXPECT_EQ(sum_of_digits("3", "44").error().what, "not a number");
  EXPECT_TRUE(check_digit("5").ok());
  EXPECT_EQ(check_digit("").error(), ParseError::kEmpty);
  EXPECT_TRUE(Status<ParseError>::success().ok());
}

// When both types are std::string, the type cannot tell the sides apart: a plain string becomes
// the value, and make_err or Err marks an error.
TEST(Result, SameTypeForValueAndErrorStaysApart) {
  Result<std::string, std::string> value = std::string("value");
  Result<std::string, std::string> error = make_err(std::string("error"));
  Result<std::string, std::string> from_literal = "literal";
  Result<std::string, std::string> error_from_literal = Err{"failed"};
  EXPECT_TRUE(value.ok());
  EXPECT_EQ(value.value(), "value");
  EXPECT_FALSE(error.ok());
  EXPECT_EQ(error.error(), "error");
  EXPECT_EQ(from_literal.value(), "literal");
  EXPECT_EQ(error_from_literal.error(), "failed");
}

TEST(Result, MoveOnlyValues) {
  const auto make = [](bool good) -> Result<std::unique_ptr<int>, Error> {
    if (!good) return make_err(Error{"no"});
    return std::make_unique<int>(5);
  };
  auto r = make(true);
  ASSERT_TRUE(r.ok());
  // A unique_ptr cannot be copied, so value() is called on an rvalue to move it out.
  std::unique_ptr<int> owned = std::move(r).value();
  EXPECT_EQ(*owned, 5);
  EXPECT_EQ(make(false).error().message, "no");
}

}  // namespace
}  // namespace tq
