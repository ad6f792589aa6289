// Typed JSON reading: the system's one way of turning a JSON text into a
// record with a fixed field list, under one set of rules:
//   - a record is an object with its keys in any order, or an array of its
//     fields in declaration order;
//   - keys match exactly (case matters, escapes resolved first); an unknown
//     key is skipped, its value still checked to be valid JSON; a key given
//     twice is "duplicate field `<key>`";
//   - presence: required (absent: "missing field `<key>`", the first in
//     declaration order), optional (absent or null: none; in the array form
//     its element must still be there), defaulted (absent, or left off the
//     end of the array form: the default; null only if the type takes it);
//   - integers refuse fractions and exponents (even 1.0 or 1e3) and values
//     outside their type's range; a number past the 64-bit integer range is
//     read as floating point;
//   - arrays and objects nest at most 127 deep (skipped values excepted);
//   - after the value only whitespace may follow.
// Every fault is a JsonReadError whose message and position follow those
// rules exactly.
//
// How to read a record. In the header, the struct (its member initializers
// are the defaults of its defaulted fields) and its reader:
//
//   struct KnownThing {
//     std::string name;
//     uint16_t port = 8080;
//     std::optional<std::string> note;
//   };
//   json::JsonResult<KnownThing> read_known_thing(std::string_view text);
//   // so that other records and lists can hold one:
//   namespace tq::records::json { TQ_JSON_READ_DECLARE(mine::KnownThing); }
//
// In the .cc file, its field list in declaration order (the order of its
// array form) and the two read functions:
//
//   const json::RecordDesc<KnownThing>& known_thing_record() {
//     static const auto desc = json::record<KnownThing>("KnownThing", {
//         json::required<&KnownThing::name>("name"),
//         json::defaulted<&KnownThing::port>("port"),
//         json::optional<&KnownThing::note>("note"),
//     });
//     return desc;
//   }
//   json::JsonResult<KnownThing> read_known_thing(std::string_view text) {
//     return json::read_json<KnownThing>(text);
//   }
//   namespace tq::records::json { TQ_JSON_READ_RECORD(mine::KnownThing, mine::known_thing_record) }
//
// (A record used in one file only can skip the macros:
//  template <> struct JsonRead<KnownThing> : RecordRead<KnownThing, known_thing_record> {};)
//
// Field types are read by JsonRead<T>: bool, u8/u16/u32/u64, i32/i64,
// float ("f32"), double ("f64"), std::string, std::optional<T>,
// std::vector<T>, std::map<std::string, T> (a repeated key keeps the later
// value), std::pair<A, B> (a two-element array), nlohmann::ordered_json (any
// JSON value, kept as written), Content, SkippedList, and records and
// enumerations that declare a JsonRead. A field may name another reader as
// its second template argument (UsizeRead for indexes named "usize").
// Externally tagged enumerations without content: read_unit_enum; with
// content: TextDeserializer::deserialize_enum (see worker_records.cc).
// Internally tagged ones: read_tagged_content, then read_record of the
// variant from the buffered Content (see sync_records.cc).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/json/json_content.h"
#include "records/json/json_deserializer.h"
#include "records/json/json_error.h"
#include "records/json/json_reader.h"

namespace tq::records::json {

// The reader of values of type T: a struct with
//   using value_type = T;
//   static JsonResult<T> read(TextDeserializer&);
//   static JsonResult<T> read(ContentDeserializer&);
// (or one template read over the deserializer).
template <typename T, typename = void>
struct JsonRead;

// ---------------------------------------------------------------------------
// Whole texts.

// Reads one whole text as a T: the value, then nothing but whitespace.
// The text is taken as bytes; every string that is read must be UTF-8
// ("invalid unicode code point" otherwise).
template <typename T, typename Reader = JsonRead<T>>
JsonResult<T> read_json(std::string_view text, JsonReader::Options options = {}) {
  JsonReader reader(text, options);
  TextDeserializer de(reader);
  JsonResult<T> value = Reader::read(de);
  if (!value.ok()) return value;
  if (auto end = reader.end(); !end.ok()) return tq::make_err(std::move(end).error());
  return value;
}

// Reads one whole text as any JSON value (objects keep their members in
// text order; of a repeated key the later value is kept).
JsonResult<nlohmann::ordered_json> read_json_value(std::string_view text);

// ---------------------------------------------------------------------------
// Numbers.

namespace detail {

template <typename Int>
JsonResult<Int> integer_from(const Number& n, std::string_view name) {
  using Limits = std::numeric_limits<Int>;
  switch (n.kind) {
    case Number::Kind::kUnsigned:
      if (n.u <= static_cast<uint64_t>(Limits::max())) return static_cast<Int>(n.u);
      return tq::make_err(invalid_value(Unexpected::unsigned_integer(n.u), name));
    case Number::Kind::kSigned:
      if constexpr (std::is_signed_v<Int>) {
        if (n.i >= static_cast<int64_t>(Limits::min()) && n.i <= static_cast<int64_t>(Limits::max())) {
          return static_cast<Int>(n.i);
        }
      }
      return tq::make_err(invalid_value(Unexpected::signed_integer(n.i), name));
    case Number::Kind::kFloat:
      break;
  }
  return tq::make_err(invalid_type(Unexpected::floating(n.f), name));
}

template <typename Int>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<Int, uint8_t>) return "u8";
  else if constexpr (std::is_same_v<Int, uint16_t>) return "u16";
  else if constexpr (std::is_same_v<Int, uint32_t>) return "u32";
  else if constexpr (std::is_same_v<Int, uint64_t>) return "u64";
  else if constexpr (std::is_same_v<Int, int8_t>) return "i8";
  else if constexpr (std::is_same_v<Int, int16_t>) return "i16";
  else if constexpr (std::is_same_v<Int, int32_t>) return "i32";
  else return "i64";
}

template <typename T>
struct MemberTraits;
template <typename C, typename M>
struct MemberTraits<M C::*> {
  using Owner = C;
  using Value = M;
};

}  // namespace detail

template <typename Int>
struct JsonRead<Int, std::enable_if_t<std::is_integral_v<Int> && !std::is_same_v<Int, bool>>> {
  using value_type = Int;
  template <typename D>
  static JsonResult<Int> read(D& de) {
    return de.deserialize_number(detail::integer_name<Int>(), [](const Number& n) -> JsonResult<Int> {
      return detail::integer_from<Int>(n, detail::integer_name<Int>());
    });
  }
};

// An unsigned index field: the u64 range, named "usize" in messages.
struct UsizeRead {
  using value_type = uint64_t;
  template <typename D>
  static JsonResult<uint64_t> read(D& de) {
    return de.deserialize_number("usize", [](const Number& n) -> JsonResult<uint64_t> {
      return detail::integer_from<uint64_t>(n, "usize");
    });
  }
};

// Any JSON number; a value past the single-precision range becomes infinite.
template <>
struct JsonRead<float> {
  using value_type = float;
  template <typename D>
  static JsonResult<float> read(D& de) {
    return de.deserialize_number("f32", [](const Number& n) -> JsonResult<float> {
      return static_cast<float>(n.as_double());
    });
  }
};

template <>
struct JsonRead<double> {
  using value_type = double;
  template <typename D>
  static JsonResult<double> read(D& de) {
    return de.deserialize_number("f64", [](const Number& n) -> JsonResult<double> { return n.as_double(); });
  }
};

// ---------------------------------------------------------------------------
// Other plain values.

template <>
struct JsonRead<bool> {
  using value_type = bool;
  template <typename D>
  static JsonResult<bool> read(D& de) {
    return de.deserialize_bool();
  }
};

template <>
struct JsonRead<std::string> {
  using value_type = std::string;
  template <typename D>
  static JsonResult<std::string> read(D& de) {
    return de.deserialize_str("a string", [](std::string s) -> JsonResult<std::string> { return s; });
  }
};

// null is none; anything else is read as T.
template <typename T>
struct JsonRead<std::optional<T>> {
  using value_type = std::optional<T>;
  template <typename D>
  static JsonResult<std::optional<T>> read(D& de) {
    return de.deserialize_option([]() -> JsonResult<std::optional<T>> { return std::optional<T>(); },
                                 [](auto& some) -> JsonResult<std::optional<T>> {
                                   auto value = JsonRead<T>::read(some);
                                   if (!value.ok()) return tq::make_err(std::move(value).error());
                                   return std::optional<T>(std::move(value).value());
                                 });
  }
};

template <typename T>
struct JsonRead<std::vector<T>> {
  using value_type = std::vector<T>;
  template <typename D>
  static JsonResult<std::vector<T>> read(D& de) {
    return de.deserialize_seq("a sequence", [](auto& seq) -> JsonResult<std::vector<T>> {
      std::vector<T> out;
      while (true) {
        auto more = seq.next_element([&](auto& element) -> JsonStatus {
          auto value = JsonRead<T>::read(element);
          if (!value.ok()) return tq::make_err(std::move(value).error());
          out.push_back(std::move(value).value());
          return {};
        });
        if (!more.ok()) return tq::make_err(std::move(more).error());
        if (!*more) return out;
      }
    });
  }
};

// A map from string: any string is a key, a repeated key keeps the later value.
template <typename T>
struct JsonRead<std::map<std::string, T>> {
  using value_type = std::map<std::string, T>;
  template <typename D>
  static JsonResult<value_type> read(D& de) {
    return de.deserialize_map("a map", [](auto& map) -> JsonResult<value_type> {
      value_type out;
      while (true) {
        auto key = map.next_key();
        if (!key.ok()) return tq::make_err(std::move(key).error());
        if (!*key) return out;
        JsonStatus status = map.next_value([&](auto& value) -> JsonStatus {
          auto member = JsonRead<T>::read(value);
          if (!member.ok()) return tq::make_err(std::move(member).error());
          out.insert_or_assign(std::move(**key), std::move(member).value());
          return {};
        });
        if (!status.ok()) return tq::make_err(std::move(status).error());
      }
    });
  }
};

// A tuple of two values: an array of exactly two elements.
template <typename A, typename B>
struct JsonRead<std::pair<A, B>> {
  using value_type = std::pair<A, B>;
  template <typename D>
  static JsonResult<value_type> read(D& de) {
    static constexpr std::string_view kWanted = "a tuple of size 2";
    return de.deserialize_seq(kWanted, [](auto& seq) -> JsonResult<value_type> {
      value_type out;
      auto first = seq.next_element([&](auto& element) -> JsonStatus {
        auto value = JsonRead<A>::read(element);
        if (!value.ok()) return tq::make_err(std::move(value).error());
        out.first = std::move(value).value();
        return {};
      });
      if (!first.ok()) return tq::make_err(std::move(first).error());
      if (!*first) return tq::make_err(invalid_length(0, kWanted));
      auto second = seq.next_element([&](auto& element) -> JsonStatus {
        auto value = JsonRead<B>::read(element);
        if (!value.ok()) return tq::make_err(std::move(value).error());
        out.second = std::move(value).value();
        return {};
      });
      if (!second.ok()) return tq::make_err(std::move(second).error());
      if (!*second) return tq::make_err(invalid_length(1, kWanted));
      return out;
    });
  }
};

// Any JSON value, held as written (numbers keep their kind, objects their
// member order; of a repeated key the later value is kept).
template <>
struct JsonRead<nlohmann::ordered_json> {
  using value_type = nlohmann::ordered_json;
  template <typename D>
  static JsonResult<nlohmann::ordered_json> read(D& de) {
    auto content = de.deserialize_content();
    if (!content.ok()) return tq::make_err(std::move(content).error());
    return content->to_json();
  }
};

template <>
struct JsonRead<Content> {
  using value_type = Content;
  template <typename D>
  static JsonResult<Content> read(D& de) {
    return de.deserialize_content();
  }
};

// An array whose elements are checked for syntax and dropped; only their
// number is kept. The elements' own nesting does not count toward the limit.
struct SkippedList {
  size_t length = 0;
  bool operator==(const SkippedList&) const = default;
};

template <>
struct JsonRead<SkippedList> {
  using value_type = SkippedList;
  template <typename D>
  static JsonResult<SkippedList> read(D& de) {
    return de.deserialize_seq("a sequence", [](auto& seq) -> JsonResult<SkippedList> {
      SkippedList out;
      while (true) {
        auto more = seq.next_element([](auto& element) -> JsonStatus { return element.deserialize_ignored_any(); });
        if (!more.ok()) return tq::make_err(std::move(more).error());
        if (!*more) return out;
        ++out.length;
      }
    });
  }
};

// ---------------------------------------------------------------------------
// Records.

enum class Presence {
  kRequired,   // must be given
  kOptional,   // absent or null: none (the member is a std::optional)
  kDefaulted,  // absent: the member keeps its initial value
};

// A field of a record of any type, the record passed as void*: the type
// behind the pointer is the one of the FieldDesc<T> that made the field, so
// the reading of fields is compiled once rather than once per record type.
struct FieldSlot {
  std::string_view key;
  Presence presence = Presence::kRequired;
  JsonStatus (*read_text)(TextDeserializer&, void* record) = nullptr;
  JsonStatus (*read_content)(ContentDeserializer&, void* record) = nullptr;
};

// A field of the record T (made by required, optional or defaulted).
template <typename T>
struct FieldDesc : FieldSlot {};

// The fields of a record, whatever its type.
struct RecordShape {
  std::string name;      // "struct <Name>" or "struct variant <Enum>::<Variant>"
  std::string seq_name;  // the same "with <N> elements"
  std::vector<FieldSlot> fields;
  // How a member the record does not name is passed over: none checks its
  // syntax and drops it; a wire record (json_wire.h) reads it by the strict
  // whole-value rules first, so a repeated key inside it is refused too.
  JsonStatus (*pass_text)(TextDeserializer&) = nullptr;
  JsonStatus (*pass_content)(ContentDeserializer&) = nullptr;

  int find(std::string_view key) const {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key == key) return static_cast<int>(i);
    }
    return -1;
  }
};

// The description of the record T.
template <typename T>
struct RecordDesc : RecordShape {};

template <auto Member, typename Reader = JsonRead<typename detail::MemberTraits<decltype(Member)>::Value>>
FieldDesc<typename detail::MemberTraits<decltype(Member)>::Owner> field(std::string_view key, Presence presence) {
  using Owner = typename detail::MemberTraits<decltype(Member)>::Owner;
  FieldDesc<Owner> desc;
  desc.key = key;
  desc.presence = presence;
  desc.read_text = [](TextDeserializer& de, void* record) -> JsonStatus {
    auto value = Reader::read(de);
    if (!value.ok()) return tq::make_err(std::move(value).error());
    static_cast<Owner*>(record)->*Member = std::move(value).value();
    return {};
  };
  desc.read_content = [](ContentDeserializer& de, void* record) -> JsonStatus {
    auto value = Reader::read(de);
    if (!value.ok()) return tq::make_err(std::move(value).error());
    static_cast<Owner*>(record)->*Member = std::move(value).value();
    return {};
  };
  return desc;
}

template <auto Member, typename Reader = JsonRead<typename detail::MemberTraits<decltype(Member)>::Value>>
auto required(std::string_view key) {
  return field<Member, Reader>(key, Presence::kRequired);
}

template <auto Member, typename Reader = JsonRead<typename detail::MemberTraits<decltype(Member)>::Value>>
auto optional(std::string_view key) {
  return field<Member, Reader>(key, Presence::kOptional);
}

template <auto Member, typename Reader = JsonRead<typename detail::MemberTraits<decltype(Member)>::Value>>
auto defaulted(std::string_view key) {
  return field<Member, Reader>(key, Presence::kDefaulted);
}

std::string with_elements(std::string_view name, size_t count);

// A plain record, named "struct <name>" in messages.
template <typename T>
RecordDesc<T> record(std::string_view name, std::initializer_list<FieldDesc<T>> fields) {
  RecordDesc<T> desc;
  desc.name = "struct " + std::string(name);
  desc.seq_name = with_elements(desc.name, fields.size());
  desc.fields.assign(fields.begin(), fields.end());
  return desc;
}

// The fields of an enumeration's variant, named "struct variant
// <Enum>::<Variant>" in messages.
template <typename T>
RecordDesc<T> variant_record(std::string_view qualified_name, std::initializer_list<FieldDesc<T>> fields) {
  RecordDesc<T> desc;
  desc.name = "struct variant " + std::string(qualified_name);
  desc.seq_name = with_elements(desc.name, fields.size());
  desc.fields.assign(fields.begin(), fields.end());
  return desc;
}

// Another spelling of a field's key: {alias, the field's own key}.
using KeyAlias = std::pair<std::string_view, std::string_view>;

// Reads the fields of a record into `record`, a default-made record of the
// type `shape` describes, from either source. Each alias key is taken as
// another spelling of the field it names: giving both spellings in one
// object is "duplicate field `<field key>`"; the array form is not affected.
JsonStatus read_record_fields(TextDeserializer& de, const RecordShape& shape, void* record,
                              std::span<const KeyAlias> aliases = {});
JsonStatus read_record_fields(ContentDeserializer& de, const RecordShape& shape, void* record,
                              std::span<const KeyAlias> aliases = {});

// Reads a record by its description from either source.
template <typename T, typename D>
JsonResult<T> read_record(D& de, const RecordDesc<T>& desc) {
  T record{};
  JsonStatus status = read_record_fields(de, desc, &record);
  if (!status.ok()) return tq::make_err(std::move(status).error());
  return record;
}

// The JsonRead of a record type, given the function that returns its description.
template <typename T, const RecordDesc<T>& (*Describe)()>
struct RecordRead {
  using value_type = T;
  template <typename D>
  static JsonResult<T> read(D& de) {
    return read_record(de, Describe());
  }
};

// ---------------------------------------------------------------------------
// Enumerations.

// An externally tagged enumeration whose variants carry nothing: the bare
// name as a string, or an object whose one key is the name and whose value
// is null. E's values are 0..count-1 in the order of the names.
template <typename E, typename D>
JsonResult<E> read_unit_enum(D& de, const std::string_view* names, size_t count) {
  return de.deserialize_enum([&](auto& access) -> JsonResult<E> {
    auto index = access.variant(names, count);
    if (!index.ok()) return tq::make_err(std::move(index).error());
    if (auto s = access.unit_variant(); !s.ok()) return tq::make_err(std::move(s).error());
    return static_cast<E>(*index);
  });
}

// The JsonRead of such an enumeration, given its names in order.
template <typename E, const std::string_view* Names, size_t Count>
struct UnitEnumRead {
  using value_type = E;
  template <typename D>
  static JsonResult<E> read(D& de) {
    return read_unit_enum<E>(de, Names, Count);
  }
};

}  // namespace tq::records::json

// Declares, inside namespace tq::records::json, the JsonRead of a type whose
// two read functions are defined in a .cc file (for records, with
// TQ_JSON_READ_RECORD there).
#define TQ_JSON_READ_DECLARE(Type)                     \
  template <>                                          \
  struct JsonRead<Type> {                              \
    using value_type = Type;                           \
    static JsonResult<Type> read(TextDeserializer& de);    \
    static JsonResult<Type> read(ContentDeserializer& de); \
  }

// Defines, inside namespace tq::records::json, the two read functions of a
// record declared with TQ_JSON_READ_DECLARE, from its description function.
#define TQ_JSON_READ_RECORD(Type, describe)                                                 \
  JsonResult<Type> JsonRead<Type>::read(TextDeserializer& de) { return read_record(de, describe()); } \
  JsonResult<Type> JsonRead<Type>::read(ContentDeserializer& de) { return read_record(de, describe()); }
