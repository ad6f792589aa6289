// The two sources that typed readers read from, with one interface:
// TextDeserializer reads a value straight from the text (through a
// JsonReader), ContentDeserializer reads it from a value already buffered
// whole (Content). A typed reader is written once, as a template over the
// source, and behaves the same on both, except where the reading rules say
// otherwise: faults met in buffered values carry no position, and surplus
// array elements there are "invalid length <n>, expected <k> elements in
// sequence" rather than "trailing characters".
//
// The interface (both classes):
//   deserialize_bool()                          -> JsonResult<bool>
//   deserialize_number(wanted, visit(Number))   -> visit's JsonResult
//   deserialize_str(wanted, visit(std::string)) -> visit's JsonResult
//   deserialize_str_to(wanted, sink(string_view)) -> the string in pieces
//   deserialize_option(none(), some(source&))   -> their JsonResult
//   deserialize_seq(wanted, visit(seq&))        -> an array
//   deserialize_map(wanted, visit(map&))        -> an object
//   deserialize_struct(wanted, visit_seq(seq&), visit_map(map&)) -> a record
//   deserialize_enum(visit(enum&))              -> an externally tagged enumeration
//   deserialize_unit(wanted)                    -> null
//   deserialize_ignored_any()                   -> any value, dropped
//   deserialize_content()                       -> any value, buffered
// where seq offers next_element(read(source&)) -> JsonResult<bool> (false at
// the end), map offers next_key() -> JsonResult<optional<string>>,
// next_value(read(source&)) and skip_value(), and enum offers
// variant(names, count) -> index, then unit_variant(), newtype_variant(read)
// or struct_variant(read).
//
// Owns nothing: a deserializer borrows its reader or its buffered value.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "records/json/json_content.h"
#include "records/json/json_error.h"
#include "records/json/json_reader.h"

namespace tq::records::json {

// Looks a name up in a variant list; the unknown-variant fault otherwise.
JsonResult<size_t> match_variant(std::string_view name, const std::string_view* names, size_t count);

class TextDeserializer;
class ContentDeserializer;

// ---------------------------------------------------------------------------
// Reading from the text.

class TextSeqAccess {
 public:
  explicit TextSeqAccess(JsonReader& reader) : reader_(reader) {}
  // Reads the next element with read(TextDeserializer&) -> JsonStatus;
  // false when the array ends.
  template <typename Read>
  JsonResult<bool> next_element(Read&& read);

 private:
  JsonResult<bool> advance();
  JsonReader& reader_;
  bool first_ = true;
};

class TextMapAccess {
 public:
  explicit TextMapAccess(JsonReader& reader) : reader_(reader) {}
  // The next key with its escapes resolved, or none at the closing brace.
  JsonResult<std::optional<std::string>> next_key();
  // The value of the key just read, with read(TextDeserializer&) -> JsonStatus.
  template <typename Read>
  JsonStatus next_value(Read&& read);
  // The value of the key just read, checked for syntax and dropped.
  JsonStatus skip_value();

 private:
  JsonReader& reader_;
  bool first_ = true;
};

class TextEnumAccess {
 public:
  TextEnumAccess(JsonReader& reader, bool object_form) : reader_(reader), object_form_(object_form) {}
  // Reads the variant's name (and, in the object form, the colon after it).
  JsonResult<size_t> variant(const std::string_view* names, size_t count);
  JsonStatus unit_variant();
  template <typename Read>
  auto newtype_variant(Read&& read) -> decltype(read(std::declval<TextDeserializer&>()));
  template <typename Read>
  auto struct_variant(Read&& read) -> decltype(read(std::declval<TextDeserializer&>()));

 private:
  JsonReader& reader_;
  bool object_form_;
};

class TextDeserializer {
 public:
  explicit TextDeserializer(JsonReader& reader) : reader_(reader) {}
  JsonReader& reader() { return reader_; }

  JsonResult<bool> deserialize_bool();

  template <typename Visit>
  auto deserialize_number(std::string_view wanted, Visit&& visit) -> decltype(visit(Number{})) {
    auto peeked = reader_.skip_whitespace();
    if (!peeked) return tq::make_err(reader_.peek_error(SyntaxError::kEofWhileParsingValue));
    decltype(visit(Number{})) result = tq::make_err(JsonReadError{});
    if (*peeked == '-' || (*peeked >= '0' && *peeked <= '9')) {
      bool positive = *peeked != '-';
      if (!positive) reader_.discard();
      auto number = reader_.parse_integer(positive);
      if (!number.ok()) return tq::make_err(std::move(number).error());
      result = visit(*number);
    } else {
      result = tq::make_err(reader_.peek_invalid_type(wanted));
    }
    if (!result.ok()) return tq::make_err(reader_.fix_position(std::move(result).error()));
    return result;
  }

  template <typename Visit>
  auto deserialize_str(std::string_view wanted, Visit&& visit) -> decltype(visit(std::string())) {
    auto peeked = reader_.skip_whitespace();
    if (!peeked) return tq::make_err(reader_.peek_error(SyntaxError::kEofWhileParsingValue));
    decltype(visit(std::string())) result = tq::make_err(JsonReadError{});
    if (*peeked == '"') {
      reader_.discard();
      auto text = reader_.parse_string();
      if (!text.ok()) return tq::make_err(std::move(text).error());
      result = visit(std::move(text).value());
    } else {
      result = tq::make_err(reader_.peek_invalid_type(wanted));
    }
    if (!result.ok()) return tq::make_err(reader_.fix_position(std::move(result).error()));
    return result;
  }

  // A string handed to `sink` in pieces instead of gathered into a buffer
  // of the reader's (JsonReader::parse_string_to), for a value that must
  // live only in the caller's memory.
  JsonStatus deserialize_str_to(std::string_view wanted, const JsonReader::StringSink& sink) {
    auto peeked = reader_.skip_whitespace();
    if (!peeked) return tq::make_err(reader_.peek_error(SyntaxError::kEofWhileParsingValue));
    if (*peeked != '"') return tq::make_err(reader_.fix_position(reader_.peek_invalid_type(wanted)));
    reader_.discard();
    return reader_.parse_string_to(sink);
  }

  template <typename None, typename Some>
  auto deserialize_option(None&& none, Some&& some) -> decltype(none()) {
    auto peeked = reader_.skip_whitespace();
    if (peeked && *peeked == 'n') {
      reader_.discard();
      if (auto s = reader_.parse_ident("ull"); !s.ok()) return tq::make_err(std::move(s).error());
      return none();
    }
    return some(*this);
  }

  template <typename Visit>
  auto deserialize_seq(std::string_view wanted, Visit&& visit)
      -> decltype(visit(std::declval<TextSeqAccess&>())) {
    using R = decltype(visit(std::declval<TextSeqAccess&>()));
    auto peeked = reader_.skip_whitespace();
    if (!peeked) return tq::make_err(reader_.peek_error(SyntaxError::kEofWhileParsingValue));
    if (*peeked != '[') return tq::make_err(reader_.peek_invalid_type(wanted));
    return finish_container<R>(visit_array<R>(visit));
  }

  template <typename Visit>
  auto deserialize_map(std::string_view wanted, Visit&& visit)
      -> decltype(visit(std::declval<TextMapAccess&>())) {
    using R = decltype(visit(std::declval<TextMapAccess&>()));
    auto peeked = reader_.skip_whitespace();
    if (!peeked) return tq::make_err(reader_.peek_error(SyntaxError::kEofWhileParsingValue));
    if (*peeked != '{') return tq::make_err(reader_.peek_invalid_type(wanted));
    return finish_container<R>(visit_object<R>(visit));
  }

  template <typename VisitSeq, typename VisitMap>
  auto deserialize_struct(std::string_view wanted, VisitSeq&& visit_seq, VisitMap&& visit_map)
      -> decltype(visit_map(std::declval<TextMapAccess&>())) {
    using R = decltype(visit_map(std::declval<TextMapAccess&>()));
    auto peeked = reader_.skip_whitespace();
    if (!peeked) return tq::make_err(reader_.peek_error(SyntaxError::kEofWhileParsingValue));
    if (*peeked == '[') return finish_container<R>(visit_array<R>(visit_seq));
    if (*peeked == '{') return finish_container<R>(visit_object<R>(visit_map));
    return tq::make_err(reader_.peek_invalid_type(wanted));
  }

  template <typename Visit>
  auto deserialize_enum(Visit&& visit) -> decltype(visit(std::declval<TextEnumAccess&>())) {
    auto peeked = reader_.skip_whitespace();
    if (!peeked) return tq::make_err(reader_.peek_error(SyntaxError::kEofWhileParsingValue));
    if (*peeked == '"') {
      TextEnumAccess access(reader_, false);
      return visit(access);
    }
    if (*peeked != '{') return tq::make_err(reader_.peek_error(SyntaxError::kExpectedSomeValue));
    if (auto s = reader_.enter_nested(); !s.ok()) return tq::make_err(std::move(s).error());
    reader_.discard();
    TextEnumAccess access(reader_, true);
    auto value = visit(access);
    reader_.leave_nested();
    if (!value.ok()) return value;
    // The variant object holds exactly one key.
    auto close = reader_.skip_whitespace();
    if (!close) return tq::make_err(reader_.error(SyntaxError::kEofWhileParsingObject));
    if (*close != '}') return tq::make_err(reader_.error(SyntaxError::kExpectedSomeValue));
    reader_.discard();
    return value;
  }

  JsonStatus deserialize_unit(std::string_view wanted = "unit");
  JsonStatus deserialize_ignored_any() { return reader_.ignore_value(); }
  JsonResult<Content> deserialize_content();

 private:
  template <typename R, typename Visit>
  R visit_array(Visit& visit) {
    if (auto s = reader_.enter_nested(); !s.ok()) return tq::make_err(std::move(s).error());
    reader_.discard();
    TextSeqAccess access(reader_);
    R result = visit(access);
    reader_.leave_nested();
    // The closing bracket is looked for even after a fault, which moves the
    // place that an unplaced fault is reported at past it.
    JsonStatus end = reader_.end_seq();
    if (result.ok() && !end.ok()) return tq::make_err(std::move(end).error());
    return result;
  }

  template <typename R, typename Visit>
  R visit_object(Visit& visit) {
    if (auto s = reader_.enter_nested(); !s.ok()) return tq::make_err(std::move(s).error());
    reader_.discard();
    TextMapAccess access(reader_);
    R result = visit(access);
    reader_.leave_nested();
    JsonStatus end = reader_.end_map();
    if (result.ok() && !end.ok()) return tq::make_err(std::move(end).error());
    return result;
  }

  template <typename R>
  R finish_container(R result) {
    if (!result.ok()) return tq::make_err(reader_.fix_position(std::move(result).error()));
    return result;
  }

  JsonReader& reader_;
};

template <typename Read>
JsonResult<bool> TextSeqAccess::next_element(Read&& read) {
  auto more = advance();
  if (!more.ok() || !*more) return more;
  TextDeserializer element(reader_);
  JsonStatus status = read(element);
  if (!status.ok()) return tq::make_err(std::move(status).error());
  return true;
}

template <typename Read>
JsonStatus TextMapAccess::next_value(Read&& read) {
  if (auto s = reader_.parse_object_colon(); !s.ok()) return s;
  TextDeserializer value(reader_);
  return read(value);
}

template <typename Read>
auto TextEnumAccess::newtype_variant(Read&& read) -> decltype(read(std::declval<TextDeserializer&>())) {
  if (!object_form_) return tq::make_err(invalid_type(Unexpected::unit_variant(), "newtype variant"));
  TextDeserializer content(reader_);
  return read(content);
}

template <typename Read>
auto TextEnumAccess::struct_variant(Read&& read) -> decltype(read(std::declval<TextDeserializer&>())) {
  if (!object_form_) return tq::make_err(invalid_type(Unexpected::unit_variant(), "struct variant"));
  TextDeserializer content(reader_);
  return read(content);
}

// ---------------------------------------------------------------------------
// Reading from a buffered value.

class ContentSeqAccess {
 public:
  explicit ContentSeqAccess(const std::vector<Content>& elements) : elements_(elements) {}
  template <typename Read>
  JsonResult<bool> next_element(Read&& read);
  size_t taken() const { return next_; }
  size_t remaining() const { return elements_.size() - next_; }

 private:
  const std::vector<Content>& elements_;
  size_t next_ = 0;
};

class ContentMapAccess {
 public:
  explicit ContentMapAccess(const std::vector<Content::Member>& members) : members_(members) {}
  JsonResult<std::optional<std::string>> next_key();
  template <typename Read>
  JsonStatus next_value(Read&& read);
  JsonStatus skip_value() {
    ++next_;
    return {};
  }

 private:
  const std::vector<Content::Member>& members_;
  size_t next_ = 0;
};

class ContentEnumAccess {
 public:
  ContentEnumAccess(const Content* name, const Content* value) : name_(name), value_(value) {}
  JsonResult<size_t> variant(const std::string_view* names, size_t count);
  JsonStatus unit_variant();
  template <typename Read>
  auto newtype_variant(Read&& read) -> decltype(read(std::declval<ContentDeserializer&>()));
  template <typename Read>
  auto struct_variant(Read&& read) -> decltype(read(std::declval<ContentDeserializer&>()));

 private:
  const Content* name_;
  const Content* value_;  // none for the bare-string form
};

class ContentDeserializer {
 public:
  explicit ContentDeserializer(const Content& content) : content_(content) {}
  const Content& content() const { return content_; }

  JsonResult<bool> deserialize_bool();

  template <typename Visit>
  auto deserialize_number(std::string_view wanted, Visit&& visit) -> decltype(visit(Number{})) {
    switch (content_.kind) {
      case Content::Kind::kUnsigned: return visit(Number::from_unsigned(content_.u));
      case Content::Kind::kSigned: return visit(Number::from_signed(content_.i));
      case Content::Kind::kFloat: return visit(Number::from_float(content_.f));
      default: return tq::make_err(invalid_type(content_.unexpected(), wanted));
    }
  }

  template <typename Visit>
  auto deserialize_str(std::string_view wanted, Visit&& visit) -> decltype(visit(std::string())) {
    if (content_.kind != Content::Kind::kString) return tq::make_err(invalid_type(content_.unexpected(), wanted));
    return visit(std::string(content_.s));
  }

  JsonStatus deserialize_str_to(std::string_view wanted, const JsonReader::StringSink& sink) {
    if (content_.kind != Content::Kind::kString) return tq::make_err(invalid_type(content_.unexpected(), wanted));
    sink(content_.s);
    return {};
  }

  template <typename None, typename Some>
  auto deserialize_option(None&& none, Some&& some) -> decltype(none()) {
    if (content_.kind == Content::Kind::kNull) return none();
    return some(*this);
  }

  template <typename Visit>
  auto deserialize_seq(std::string_view wanted, Visit&& visit)
      -> decltype(visit(std::declval<ContentSeqAccess&>())) {
    if (content_.kind != Content::Kind::kSeq) return tq::make_err(invalid_type(content_.unexpected(), wanted));
    return visit_elements(visit);
  }

  template <typename Visit>
  auto deserialize_map(std::string_view wanted, Visit&& visit)
      -> decltype(visit(std::declval<ContentMapAccess&>())) {
    if (content_.kind != Content::Kind::kMap) return tq::make_err(invalid_type(content_.unexpected(), wanted));
    ContentMapAccess access(content_.map);
    return visit(access);
  }

  template <typename VisitSeq, typename VisitMap>
  auto deserialize_struct(std::string_view wanted, VisitSeq&& visit_seq, VisitMap&& visit_map)
      -> decltype(visit_map(std::declval<ContentMapAccess&>())) {
    if (content_.kind == Content::Kind::kSeq) return visit_elements(visit_seq);
    if (content_.kind == Content::Kind::kMap) {
      ContentMapAccess access(content_.map);
      return visit_map(access);
    }
    return tq::make_err(invalid_type(content_.unexpected(), wanted));
  }

  template <typename Visit>
  auto deserialize_enum(Visit&& visit) -> decltype(visit(std::declval<ContentEnumAccess&>())) {
    if (content_.kind == Content::Kind::kString) {
      ContentEnumAccess access(&content_, nullptr);
      return visit(access);
    }
    if (content_.kind == Content::Kind::kMap) {
      if (content_.map.size() != 1) return tq::make_err(invalid_value(Unexpected::map(), "map with a single key"));
      Content name;
      name.kind = Content::Kind::kString;
      name.s = content_.map.front().first;
      ContentEnumAccess access(&name, &content_.map.front().second);
      return visit(access);
    }
    return tq::make_err(invalid_type(content_.unexpected(), "string or map"));
  }

  JsonStatus deserialize_unit(std::string_view wanted = "unit");
  JsonStatus deserialize_ignored_any() { return {}; }
  JsonResult<Content> deserialize_content() { return content_; }

 private:
  template <typename Visit>
  auto visit_elements(Visit& visit) -> decltype(visit(std::declval<ContentSeqAccess&>())) {
    ContentSeqAccess access(content_.seq);
    auto result = visit(access);
    if (!result.ok()) return result;
    if (access.remaining() > 0) {
      return tq::make_err(invalid_length(access.taken() + access.remaining(), elements_in_sequence(access.taken())));
    }
    return result;
  }

  const Content& content_;
};

template <typename Read>
JsonResult<bool> ContentSeqAccess::next_element(Read&& read) {
  if (next_ >= elements_.size()) return false;
  ContentDeserializer element(elements_[next_++]);
  JsonStatus status = read(element);
  if (!status.ok()) return tq::make_err(std::move(status).error());
  return true;
}

template <typename Read>
JsonStatus ContentMapAccess::next_value(Read&& read) {
  ContentDeserializer value(members_[next_++].second);
  return read(value);
}

template <typename Read>
auto ContentEnumAccess::newtype_variant(Read&& read) -> decltype(read(std::declval<ContentDeserializer&>())) {
  if (value_ == nullptr) return tq::make_err(invalid_type(Unexpected::unit_variant(), "newtype variant"));
  ContentDeserializer content(*value_);
  return read(content);
}

template <typename Read>
auto ContentEnumAccess::struct_variant(Read&& read) -> decltype(read(std::declval<ContentDeserializer&>())) {
  if (value_ == nullptr) return tq::make_err(invalid_type(Unexpected::unit_variant(), "struct variant"));
  ContentDeserializer content(*value_);
  return read(content);
}

// ---------------------------------------------------------------------------
// Internally tagged enumerations.

// A value whose tag named a variant: the variant's index in the name list,
// and the rest of the value buffered whole (the object's other members in
// text order, or the array's elements after the tag).
struct TaggedContent {
  size_t variant = 0;
  Content content;
};

// Reads a whole object or array and finds its tag: the member tag_key of an
// object, or the first element of an array, a string naming one of the
// variants. Every other member or element is buffered, checked for syntax
// and counted toward the nesting limit. Faults: "missing field `<tag>`",
// "duplicate field `<tag>`", "invalid type: <found>, expected variant
// identifier", the unknown-variant text, and "invalid type: <found>,
// expected <expecting>" for a value that is neither object nor array.
JsonResult<TaggedContent> read_tagged_content(TextDeserializer& de, std::string_view tag_key,
                                              std::string_view expecting, const std::string_view* names,
                                              size_t count);
// The same for a value that was itself buffered (faults carry no position).
JsonResult<TaggedContent> read_tagged_content(ContentDeserializer& de, std::string_view tag_key,
                                              std::string_view expecting, const std::string_view* names,
                                              size_t count);

}  // namespace tq::records::json
