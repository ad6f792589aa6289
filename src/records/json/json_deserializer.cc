/*
 * Steps through arrays, objects and variant names for typed readers, either straight from the text
 * or from a Content buffered earlier. The text side peeks at the next character, picks a path by
 * it and consumes it only once the path is chosen; closing brackets are left for the deserializer
 * that opened the container. Values of unknown layout are buffered by recursion into Content. The
 * read_tagged_content pair builds on this: it finds the tag, buffers everything else, and hands
 * both back so that the caller can read the rest as the chosen variant.
 */
#include "records/json/json_deserializer.h"

namespace tq::records::json {

// Compares exactly, including case, and returns the position in names, so callers depend on the
// order of that list. The fault carries no position; text callers add one with fix_position.
JsonResult<size_t> match_variant(std::string_view name, const std::string_view* names, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (names[i] == name) return i;
  }
  return tq::make_err(unknown_variant(name, names, count));
}

// --- text --------------------------------------------------------------------

JsonResult<bool> TextSeqAccess::advance() {
  // Moves to the start of the next element, consuming the comma between elements but not the
  // element itself. For [1,2] it returns true at 1, true at 2 after dropping the comma, then false
  // at the bracket.
  auto peeked = reader_.skip_whitespace();
  // The bracket stays unread, because visit_array calls end_seq after the visit to consume it.
  if (peeked && *peeked == ']') return false;
  if (peeked && *peeked == ',' && !first_) {
    reader_.discard();
    peeked = reader_.skip_whitespace();
  } else if (peeked) {
    // Past the first element only a comma or the end may follow, so [1 2] fails here. A comma
    // before the first element, as in [,1], passes this step and is left for the element's reader
    // to meet.
    if (!first_) return tq::make_err(reader_.peek_error(SyntaxError::kExpectedListCommaOrEnd));
    first_ = false;
  } else {
    return tq::make_err(reader_.peek_error(SyntaxError::kEofWhileParsingList));
  }
  if (!peeked) return tq::make_err(reader_.peek_error(SyntaxError::kEofWhileParsingValue));
  // Reached with a closing bracket only after a comma was dropped, as in [1,].
  if (*peeked == ']') return tq::make_err(reader_.peek_error(SyntaxError::kTrailingComma));
  return true;
}

JsonResult<std::optional<std::string>> TextMapAccess::next_key() {
  // Follows the same comma rules as TextSeqAccess::advance, then reads the key. The colon is not
  // consumed here: next_value or skip_value does that, so one of them must be called before the
  // next key is asked for.
  auto peeked = reader_.skip_whitespace();
  // The brace stays unread for end_map in visit_object.
  if (peeked && *peeked == '}') return std::optional<std::string>();
  if (peeked && *peeked == ',' && !first_) {
    reader_.discard();
    peeked = reader_.skip_whitespace();
  } else if (peeked) {
    if (!first_) return tq::make_err(reader_.peek_error(SyntaxError::kExpectedObjectCommaOrEnd));
    first_ = false;
  } else {
    return tq::make_err(reader_.peek_error(SyntaxError::kEofWhileParsingObject));
  }
  if (!peeked) return tq::make_err(reader_.peek_error(SyntaxError::kEofWhileParsingValue));
  if (*peeked == '"') {
    reader_.discard();
    auto key = reader_.parse_string();
    if (!key.ok()) return tq::make_err(std::move(key).error());
    return std::optional<std::string>(std::move(key).value());
  }
  if (*peeked == '}') return tq::make_err(reader_.peek_error(SyntaxError::kTrailingComma));
  // Catches unquoted keys and also a comma directly after the opening brace.
  return tq::make_err(reader_.peek_error(SyntaxError::kKeyMustBeAString));
}

JsonStatus TextMapAccess::skip_value() {
  // The colon still stands before the value, since next_key stops right after the key.
  if (auto s = reader_.parse_object_colon(); !s.ok()) return s;
  return reader_.ignore_value();
}

JsonResult<size_t> TextEnumAccess::variant(const std::string_view* names, size_t count) {
  // In the bare form the reader stands on the opening quote of the string; in the object form
  // deserialize_enum has already dropped the brace, so the string read here is the object's key.
  auto peeked = reader_.skip_whitespace();
  if (!peeked) return tq::make_err(reader_.peek_error(SyntaxError::kEofWhileParsingValue));
  if (*peeked != '"') {
    // Only reachable in the object form: the bare form starts with '"'.
    if (*peeked == '}') return tq::make_err(reader_.peek_error(SyntaxError::kExpectedSomeValue));
    return tq::make_err(reader_.peek_error(SyntaxError::kKeyMustBeAString));
  }
  reader_.discard();
  auto name = reader_.parse_string();
  if (!name.ok()) return tq::make_err(std::move(name).error());
  auto index = match_variant(*name, names, count);
  // A name that is not in the list is found only after the string has been consumed, and
  // match_variant knows nothing of the text, so the position is added here.
  if (!index.ok()) return tq::make_err(reader_.fix_position(std::move(index).error()));
  // Consuming the colon leaves the reader at the variant's content, where unit_variant,
  // newtype_variant and struct_variant expect it.
  if (object_form_) {
    if (auto s = reader_.parse_object_colon(); !s.ok()) return tq::make_err(std::move(s).error());
  }
  return index;
}

JsonStatus TextEnumAccess::unit_variant() {
  // A bare string has no content left to read. In the object form the content must be null, as in
  // {"name":null}.
  if (!object_form_) return {};
  TextDeserializer content(reader_);
  return content.deserialize_unit();
}

JsonResult<bool> TextDeserializer::deserialize_bool() {
  auto peeked = reader_.skip_whitespace();
  if (!peeked) return tq::make_err(reader_.peek_error(SyntaxError::kEofWhileParsingValue));
  if (*peeked == 't' || *peeked == 'f') {
    bool value = *peeked == 't';
    reader_.discard();
    // The first letter is already consumed, so only the rest of the word is matched.
    if (auto s = reader_.parse_ident(value ? "rue" : "alse"); !s.ok()) return tq::make_err(std::move(s).error());
    return value;
  }
  return tq::make_err(reader_.peek_invalid_type("a boolean"));
}

JsonStatus TextDeserializer::deserialize_unit(std::string_view wanted) {
  auto peeked = reader_.skip_whitespace();
  if (!peeked) return tq::make_err(reader_.peek_error(SyntaxError::kEofWhileParsingValue));
  if (*peeked == 'n') {
    reader_.discard();
    return reader_.parse_ident("ull");
  }
  return tq::make_err(reader_.peek_invalid_type(wanted));
}

JsonResult<Content> TextDeserializer::deserialize_content() {
  // Picks the form by the first character and recurses for elements and members. Containers go
  // through visit_array and visit_object, so nested values count toward the reader's nesting limit
  // here just as in typed reading.
  auto peeked = reader_.skip_whitespace();
  if (!peeked) return tq::make_err(reader_.peek_error(SyntaxError::kEofWhileParsingValue));
  Content content;
  switch (*peeked) {
    case 'n':
      reader_.discard();
      if (auto s = reader_.parse_ident("ull"); !s.ok()) return tq::make_err(std::move(s).error());
      // A fresh Content already has kind kNull, so nothing needs setting.
      return content;
    case 't':
    case 'f': {
      content.kind = Content::Kind::kBool;
      content.b = *peeked == 't';
      reader_.discard();
      if (auto s = reader_.parse_ident(content.b ? "rue" : "alse"); !s.ok()) {
        return tq::make_err(std::move(s).error());
      }
      return content;
    }
    case '"': {
      reader_.discard();
      auto text = reader_.parse_string();
      if (!text.ok()) return tq::make_err(std::move(text).error());
      content.kind = Content::Kind::kString;
      content.s = std::move(text).value();
      return content;
    }
    case '[': {
      auto visit = [](TextSeqAccess& seq) -> JsonResult<Content> {
        Content list;
        list.kind = Content::Kind::kSeq;
        while (true) {
          auto more = seq.next_element([&](TextDeserializer& element) -> JsonStatus {
            auto value = element.deserialize_content();
            if (!value.ok()) return tq::make_err(std::move(value).error());
            list.seq.push_back(std::move(value).value());
            return {};
          });
          if (!more.ok()) return tq::make_err(std::move(more).error());
          if (!*more) return list;
        }
      };
      // The visit's fault may lack a position; finish_container adds it once the closing bracket
      // has been looked for.
      return finish_container<JsonResult<Content>>(visit_array<JsonResult<Content>>(visit));
    }
    case '{': {
      auto visit = [](TextMapAccess& map) -> JsonResult<Content> {
        Content object;
        object.kind = Content::Kind::kMap;
        while (true) {
          auto key = map.next_key();
          if (!key.ok()) return tq::make_err(std::move(key).error());
          if (!*key) return object;
          JsonStatus status = map.next_value([&](TextDeserializer& value) -> JsonStatus {
            auto member = value.deserialize_content();
            if (!member.ok()) return tq::make_err(std::move(member).error());
            // Members are appended without a check for repeats, so duplicate keys survive for a
            // later typed read to judge. The key can be moved out because each round of the loop
            // reads a new one.
            object.map.push_back(Content::Member{std::move(**key), std::move(member).value()});
            return {};
          });
          if (!status.ok()) return tq::make_err(std::move(status).error());
        }
      };
      return finish_container<JsonResult<Content>>(visit_object<JsonResult<Content>>(visit));
    }
    default:
      break;
  }
  if (*peeked == '-' || (*peeked >= '0' && *peeked <= '9')) {
    bool positive = *peeked != '-';
    // The minus sign is consumed here and passed on as a flag, so parse_integer starts at the
    // digits. Despite its name it can also yield a fraction, which the kind tells apart.
    if (!positive) reader_.discard();
    auto number = reader_.parse_integer(positive);
    if (!number.ok()) return tq::make_err(std::move(number).error());
    switch (number->kind) {
      case Number::Kind::kUnsigned:
        content.kind = Content::Kind::kUnsigned;
        content.u = number->u;
        break;
      case Number::Kind::kSigned:
        content.kind = Content::Kind::kSigned;
        content.i = number->i;
        break;
      case Number::Kind::kFloat:
        content.kind = Content::Kind::kFloat;
        content.f = number->f;
        break;
    }
    return content;
  }
  return tq::make_err(reader_.peek_error(SyntaxError::kExpectedSomeValue));
}

// --- buffered ----------------------------------------------------------------

JsonResult<std::optional<std::string>> ContentMapAccess::next_key() {
  // Does not advance: next_value or skip_value moves to the next member. Asking for keys without
  // taking the values would return the same key again and again.
  if (next_ >= members_.size()) return std::optional<std::string>();
  return std::optional<std::string>(members_[next_].first);
}

JsonResult<size_t> ContentEnumAccess::variant(const std::string_view* names, size_t count) {
  if (name_->kind != Content::Kind::kString) return tq::make_err(invalid_type(name_->unexpected(), "variant identifier"));
  return match_variant(name_->s, names, count);
}

JsonStatus ContentEnumAccess::unit_variant() {
  // A null value_ marks the bare-string form, which has no content to check.
  if (value_ == nullptr) return {};
  ContentDeserializer content(*value_);
  return content.deserialize_unit();
}

JsonResult<bool> ContentDeserializer::deserialize_bool() {
  if (content_.kind != Content::Kind::kBool) return tq::make_err(invalid_type(content_.unexpected(), "a boolean"));
  return content_.b;
}

JsonStatus ContentDeserializer::deserialize_unit(std::string_view wanted) {
  if (content_.kind == Content::Kind::kNull) return {};
  // An empty object also counts as unit here, while the text source accepts only null.
  if (content_.kind == Content::Kind::kMap && content_.map.empty()) return {};
  return tq::make_err(invalid_type(content_.unexpected(), wanted));
}

// --- internally tagged ---------------------------------------------------------

JsonResult<TaggedContent> read_tagged_content(TextDeserializer& de, std::string_view tag_key,
                                              std::string_view expecting, const std::string_view* names,
                                              size_t count) {
  // Shared by both shapes below: the tag must be a string that names a variant, and the result is
  // its index.
  auto read_tag = [&](TextDeserializer& value) -> JsonResult<size_t> {
    return value.deserialize_str("variant identifier", [&](std::string name) -> JsonResult<size_t> {
      return match_variant(name, names, count);
    });
  };
  // Array form, with the tag first. With names "a" and "b", ["b",1,2] gives variant 1 and buffers
  // [1,2].
  auto visit_seq = [&](TextSeqAccess& seq) -> JsonResult<TaggedContent> {
    TaggedContent tagged;
    auto has_tag = seq.next_element([&](TextDeserializer& element) -> JsonStatus {
      auto index = read_tag(element);
      if (!index.ok()) return tq::make_err(std::move(index).error());
      tagged.variant = *index;
      return {};
    });
    if (!has_tag.ok()) return tq::make_err(std::move(has_tag).error());
    // An empty array is reported as a missing tag, the same fault as an object without one.
    if (!*has_tag) return tq::make_err(missing_field(tag_key));
    tagged.content.kind = Content::Kind::kSeq;
    while (true) {
      auto more = seq.next_element([&](TextDeserializer& element) -> JsonStatus {
        auto value = element.deserialize_content();
        if (!value.ok()) return tq::make_err(std::move(value).error());
        tagged.content.seq.push_back(std::move(value).value());
        return {};
      });
      if (!more.ok()) return tq::make_err(std::move(more).error());
      if (!*more) return tagged;
    }
  };
  // Object form, where the tag may stand anywhere, so members met before it must be buffered too.
  // With tag key "t" and names "a" and "b", {"x":1,"t":"b","y":2} gives variant 1 and buffers x
  // and y in that order.
  auto visit_map = [&](TextMapAccess& map) -> JsonResult<TaggedContent> {
    TaggedContent tagged;
    tagged.content.kind = Content::Kind::kMap;
    bool have_tag = false;
    while (true) {
      auto key = map.next_key();
      if (!key.ok()) return tq::make_err(std::move(key).error());
      if (!*key) break;
      if (**key == tag_key) {
        // Refused on seeing the second key, before its value is read. Other repeated keys are
        // buffered as they come.
        if (have_tag) return tq::make_err(duplicate_field(tag_key));
        JsonStatus status = map.next_value([&](TextDeserializer& value) -> JsonStatus {
          auto index = read_tag(value);
          if (!index.ok()) return tq::make_err(std::move(index).error());
          tagged.variant = *index;
          return {};
        });
        if (!status.ok()) return tq::make_err(std::move(status).error());
        have_tag = true;
        continue;
      }
      JsonStatus status = map.next_value([&](TextDeserializer& value) -> JsonStatus {
        auto member = value.deserialize_content();
        if (!member.ok()) return tq::make_err(std::move(member).error());
        tagged.content.map.push_back(Content::Member{std::move(**key), std::move(member).value()});
        return {};
      });
      if (!status.ok()) return tq::make_err(std::move(status).error());
    }
    // Only known once the whole object has been read, so a syntax fault in any member is reported
    // before a missing tag.
    if (!have_tag) return tq::make_err(missing_field(tag_key));
    return tagged;
  };

  JsonReader& reader = de.reader();
  auto peeked = reader.skip_whitespace();
  if (!peeked) return tq::make_err(reader.peek_error(SyntaxError::kEofWhileParsingValue));
  // Both visitors return the same result type, as deserialize_struct requires, and it also adds a
  // position to unplaced faults such as a missing or repeated tag.
  if (*peeked == '[' || *peeked == '{') return de.deserialize_struct(expecting, visit_seq, visit_map);
  // Any other value is read whole, then refused by its kind.
  auto other = de.deserialize_content();
  // A malformed value gives its own syntax fault here, ahead of the complaint about its type.
  if (!other.ok()) return tq::make_err(std::move(other).error());
  return tq::make_err(reader.fix_position(invalid_type(other->unexpected(), expecting)));
}

JsonResult<TaggedContent> read_tagged_content(ContentDeserializer& de, std::string_view tag_key,
                                              std::string_view expecting, const std::string_view* names,
                                              size_t count) {
  // The source is borrowed as const, so the members and elements kept below are copied and the
  // original stays whole for other reads.
  const Content& value = de.content();
  auto read_tag = [&](const Content& tag) -> JsonResult<size_t> {
    if (tag.kind != Content::Kind::kString) return tq::make_err(invalid_type(tag.unexpected(), "variant identifier"));
    return match_variant(tag.s, names, count);
  };
  TaggedContent tagged;
  if (value.kind == Content::Kind::kSeq) {
    if (value.seq.empty()) return tq::make_err(missing_field(tag_key));
    auto index = read_tag(value.seq.front());
    if (!index.ok()) return tq::make_err(std::move(index).error());
    tagged.variant = *index;
    tagged.content.kind = Content::Kind::kSeq;
    // Skips the tag; the check for an empty array above makes begin() + 1 valid. An array holding
    // only the tag leaves an empty sequence.
    tagged.content.seq.assign(value.seq.begin() + 1, value.seq.end());
    return tagged;
  }
  if (value.kind == Content::Kind::kMap) {
    bool have_tag = false;
    tagged.content.kind = Content::Kind::kMap;
    for (const auto& [key, member] : value.map) {
      if (key != tag_key) {
        tagged.content.map.push_back(Content::Member{key, member});
        continue;
      }
      // Reached only for the tag's own key, since other members have already been copied and
      // passed over.
      if (have_tag) return tq::make_err(duplicate_field(tag_key));
      auto index = read_tag(member);
      if (!index.ok()) return tq::make_err(std::move(index).error());
      tagged.variant = *index;
      have_tag = true;
    }
    if (!have_tag) return tq::make_err(missing_field(tag_key));
    return tagged;
  }
  return tq::make_err(invalid_type(value.unexpected(), expecting));
}

}  // namespace tq::records::json
