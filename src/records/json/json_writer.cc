/*
 * Builds JSON text in memory, putting commas, line breaks and indentation in place as values
 * arrive. Values and keys pass through before_value, which writes the separator; open and close
 * keep a stack with one flag per open container, and key sets after_key_ so that the value after
 * it gets no separator. The order of calls is not checked: the caller must pair begin with end and
 * give a key before each object value.
 */
#include "records/json/json_writer.h"

#include <charconv>
#include <cmath>

#include "records/json/json_number_text.h"

namespace tq::records::json {
namespace {

// Called only for bytes that append_escaped found to need an escape. In the default case c is
// below 0x20, so two hex digits suffice: 0x1f ends in 1f.
void append_one_escaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default:
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
  }
}

// Runs that need no escape (all of a base64 vector, all of a key) are
// copied whole.
void append_escaped(std::string& out, std::string_view text) {
  out.push_back('"');
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative without this cast and be taken
    // for control characters. With it, UTF-8 sequences pass through unchanged.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    append_one_escaped(out, c);
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

}  // namespace

std::string quote_json_string(std::string_view text) {
  std::string out;
  append_escaped(out, text);
  return out;
}

void append_json_string(std::string& out, std::string_view text) { append_escaped(out, text); }

void JsonWriter::newline_indent() {
  out_.push_back('\n');
  out_.append(has_items_.size() * 2, ' ');
}

// For the elements 1 and 2 of an array, the first call finds the flag false and only sets it; the
// second finds it true and writes the comma. At top level nothing is written.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_.push_back(',');
  has_items_.back() = true;
  if (style_ == Style::kPretty) newline_indent();
}

void JsonWriter::open(char bracket) {
  before_value();
  out_.push_back(bracket);
  has_items_.push_back(false);
}

void JsonWriter::close(char bracket) {
  // Read the flag before the pop, and pop before newline_indent, so that the bracket is indented
  // to the parent's depth. An empty container stays {} or [] in both styles.
  bool had_items = !has_items_.empty() && has_items_.back();
  if (!has_items_.empty()) has_items_.pop_back();
  if (style_ == Style::kPretty && had_items) newline_indent();
  out_.push_back(bracket);
}

JsonWriter& JsonWriter::begin_object() {
  open('{');
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  close('}');
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  open('[');
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  close(']');
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  before_value();
  append_escaped(out_, name);
  out_ += style_ == Style::kPretty ? ": " : ":";
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
  before_value();
  append_escaped(out_, text);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::unsigned_integer(uint64_t value) {
  before_value();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::signed_integer(int64_t value) {
  before_value();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::f64(double value) {
  // Must come before before_value: null() makes that call itself, and a second one would write an
  // extra comma.
  if (!std::isfinite(value)) return null();
  before_value();
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out_.append(buf, end);
  return *this;
}

// The float overload of to_chars writes 0.1f as 0.1; through double it would be
// 0.10000000149011612.
JsonWriter& JsonWriter::f32(float value) {
  if (!std::isfinite(value)) return null();
  before_value();
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out_.append(buf, end);
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::json(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::null:
    case nlohmann::ordered_json::value_t::discarded:
      return null();
    case nlohmann::ordered_json::value_t::boolean:
      return boolean(value.get<bool>());
    case nlohmann::ordered_json::value_t::number_unsigned:
      return unsigned_integer(value.get<uint64_t>());
    case nlohmann::ordered_json::value_t::number_integer:
      return signed_integer(value.get<int64_t>());
    case nlohmann::ordered_json::value_t::number_float:
      return f64(value.get<double>());
    case nlohmann::ordered_json::value_t::string:
      return string(value.get_ref<const std::string&>());
    case nlohmann::ordered_json::value_t::array:
      begin_array();
      for (const auto& element : value) json(element);
      return end_array();
    case nlohmann::ordered_json::value_t::object:
      begin_object();
      for (const auto& member : value.items()) {
        key(member.key());
        json(member.value());
      }
      return end_object();
    case nlohmann::ordered_json::value_t::binary:
      // The held number text goes out unquoted, so it needs its own before_value call; a binary
      // value without such text ends as null.
      if (auto text = number_text(value)) {
        before_value();
        out_.append(*text);
        return *this;
      }
      break;
  }
  return null();
}

}  // namespace tq::records::json
