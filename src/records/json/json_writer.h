// Writes JSON text for records whose written form is fixed: keys in the
// order the caller gives them, compact (no whitespace at all) or indented
// by two spaces with ": " after each key. Strings are escaped as JSON
// requires (quotation mark, reverse solidus, control characters; nothing
// else), single-precision values are written in their own shortest form and
// never widened to double first, and a value that is not a finite number is
// written as null. Writes into memory only and never fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tq::records::json {

class JsonWriter {
 public:
  enum class Style { kCompact, kPretty };

  explicit JsonWriter(Style style = Style::kCompact) : style_(style) {}

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  // The key of the next object member.
  JsonWriter& key(std::string_view name);

  JsonWriter& string(std::string_view text);
  JsonWriter& boolean(bool value);
  JsonWriter& unsigned_integer(uint64_t value);
  JsonWriter& signed_integer(int64_t value);
  JsonWriter& f64(double value);
  JsonWriter& f32(float value);
  JsonWriter& null();
  // Any JSON value, members in their held order; a number held as its
  // text (json_number_text.h) written as that text.
  JsonWriter& json(const nlohmann::ordered_json& value);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void open(char bracket);
  void close(char bracket);
  void newline_indent();

  Style style_;
  std::string out_;
  // Per open container: whether it has a member or element yet.
  std::vector<bool> has_items_;
  bool after_key_ = false;
};

// A text as a JSON string literal, quotes included.
std::string quote_json_string(std::string_view text);
// The same literal appended to out, for writers of large objects.
void append_json_string(std::string& out, std::string_view text);

}  // namespace tq::records::json
