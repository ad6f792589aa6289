/*
 * Converts a buffered value into two other forms: a description for error messages and a generic
 * JSON value, built by recursion through arrays and objects.
 */
#include "records/json/json_content.h"

namespace tq::records::json {

Unexpected Content::unexpected() const {
  switch (kind) {
    case Kind::kNull: return Unexpected::null();
    case Kind::kBool: return Unexpected::boolean(b);
    case Kind::kUnsigned: return Unexpected::unsigned_integer(u);
    case Kind::kSigned: return Unexpected::signed_integer(i);
    case Kind::kFloat: return Unexpected::floating(f);
    case Kind::kString: return Unexpected::string(s);
    case Kind::kSeq: return Unexpected::sequence();
    case Kind::kMap: break;
  }
  return Unexpected::map();
}

nlohmann::ordered_json Content::to_json() const {
  switch (kind) {
    case Kind::kNull: return nullptr;
    case Kind::kBool: return b;
    case Kind::kUnsigned: return u;
    case Kind::kSigned: return i;
    case Kind::kFloat: return f;
    case Kind::kString: return s;
    case Kind::kSeq: {
      // Made an array explicitly, because a default value is null and an empty sequence would then
      // come out as null.
      nlohmann::ordered_json out = nlohmann::ordered_json::array();
      for (const Content& element : seq) out.push_back(element.to_json());
      return out;
    }
    case Kind::kMap: break;
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // Indexing overwrites an existing key in place: {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}.
  for (const auto& [key, value] : map) out[key] = value.to_json();
  return out;
}

}  // namespace tq::records::json
