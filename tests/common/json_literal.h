// JSON values the tests write as text. A brace-initialised nlohmann value
// of a few nested pairs costs its unit some 25 ms of compile time, where the
// same value parsed at run time from its text costs next to nothing to
// compile; the parse itself is compiled once, in json_literal.cc.
//
//   client.call("recall", json_literal(R"json({"query":"kettle","k":3})json"));
//
// The result converts to either JSON type (the store's std::map one or the
// ordered one, keys kept in the order written) and to nothing else, so a
// text can only stand where a JSON value was meant. Whole numbers are held as
// signed integers, as a value built from an int literal holds them, so a
// value read from text equals, type for type, the one the braces built.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

namespace tq::testing {

class JsonLiteral {
 public:
  explicit JsonLiteral(std::string_view text) : text_(text) {}

  operator nlohmann::json() const;
  operator nlohmann::ordered_json() const;

 private:
  std::string_view text_;
};

// The text must be one valid JSON value; a malformed one throws, failing the test.
inline JsonLiteral json_literal(std::string_view text) { return JsonLiteral(text); }

}  // namespace tq::testing
