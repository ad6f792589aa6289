// A JSON value read whole and kept as written: numbers keep their kind
// (unsigned, negative, fraction), objects keep every member in text order
// (a repeated key stays repeated). Records whose layout is only known after
// a tag has been found are read twice: once from the text into this form,
// then from this form into the record. Owns its own copy of the value.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/json/json_error.h"

namespace tq::records::json {

struct Content {
  enum class Kind { kNull, kBool, kUnsigned, kSigned, kFloat, kString, kSeq, kMap };

  Kind kind = Kind::kNull;
  bool b = false;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
  std::string s;
  std::vector<Content> seq;
  // A member of a map, declared after Content so that every compiler
  // accepts the recursion (std::pair of an incomplete type is not portable).
  struct Member;
  std::vector<Member> map;

  // How "invalid type" messages describe this value.
  Unexpected unexpected() const;

  // The value as a generic JSON value; of a repeated key the later value is
  // kept, at the place of the first.
  nlohmann::ordered_json to_json() const;
};

struct Content::Member {
  std::string first;
  Content second;
};

}  // namespace tq::records::json
