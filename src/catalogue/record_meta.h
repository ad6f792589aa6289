// Field tables of the tool records. Every parameter and result record
// describes its fields once, in declaration order, with what its JSON form,
// its decoding and its JSON Schema need (names, second names, descriptions,
// bounds, defaults, omission rules). The writer (record_json.h), the decoder
// (record_decode.h) and the schema generator (record_schema.h) all read the
// same table, so the three cannot drift apart. Owns no state.
#pragma once

#include "catalogue/json_value.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace tq::catalogue {

// Integer formats of the schemas; kNatural takes the C++ type's width.
enum class IntFormat : uint8_t { kNatural, kU16, kU32, kU64, kUsize };

// Parameter records are read from tool arguments; result records are written.
enum class RecordRole : uint8_t { kParams, kResult };

// What a field declares beyond its C++ type. std::optional members are the
// optional fields: absent or null when read, left out when written.
struct FieldTraits {
  std::string_view alias;            // a second accepted argument name
  std::string_view description;      // schema description; empty: none
  IntFormat int_format = IntFormat::kNatural;
  std::optional<Json> minimum;
  std::optional<Json> maximum;
  std::optional<Json> schema_default;
  bool required = false;             // params: decoding fails without it
  bool omit_empty = false;           // results: a list left out when empty
  bool omit_false = false;           // results: a flag left out when false
  bool omit_zero = false;            // results: a count left out when 0
  bool null_when_absent = false;     // results: absent is written as null
  bool not_required = false;         // results: always written, not "required"
  bool unlisted = false;             // results: written, but not in the schema
  bool extra = false;                // params: keeps arguments the tool lacks
  bool flatten = false;              // results: a nested record written inline
  bool string_or_list = false;       // params: a string or a list of strings
  // params: a refusal of a well-typed value, as decoder text; none accepts.
  std::optional<std::string> (*check)(const Json&) = nullptr;
};

template <class R, class M>
struct Field {
  using Record = R;
  using Member = M;

  std::string_view name;
  M R::*member;
  FieldTraits traits;

  Field desc(std::string_view text) const { Field f = *this; f.traits.description = text; return f; }
  Field alias(std::string_view second) const { Field f = *this; f.traits.alias = second; return f; }
  Field fmt(IntFormat format) const { Field f = *this; f.traits.int_format = format; return f; }
  Field usize() const { return fmt(IntFormat::kUsize); }
  Field min(Json bound) const { Field f = *this; f.traits.minimum = std::move(bound); return f; }
  Field max(Json bound) const { Field f = *this; f.traits.maximum = std::move(bound); return f; }
  Field def(Json value) const { Field f = *this; f.traits.schema_default = std::move(value); return f; }
  Field def_null() const { return def(Json(nullptr)); }
  Field required() const { Field f = *this; f.traits.required = true; return f; }
  Field omit_empty() const { Field f = *this; f.traits.omit_empty = true; return f; }
  Field omit_false() const { Field f = *this; f.traits.omit_false = true; return f; }
  Field omit_zero() const { Field f = *this; f.traits.omit_zero = true; return f; }
  Field null_when_absent() const { Field f = *this; f.traits.null_when_absent = true; return f; }
  Field not_required() const { Field f = *this; f.traits.not_required = true; return f; }
  Field unlisted() const { Field f = *this; f.traits.unlisted = true; return f; }
  Field extra() const { Field f = *this; f.traits.extra = true; return f; }
  Field flatten() const { Field f = *this; f.traits.flatten = true; return f; }
  Field string_or_list() const { Field f = *this; f.traits.string_or_list = true; return f; }
  Field check(std::optional<std::string> (*refusal)(const Json&)) const {
    Field f = *this; f.traits.check = refusal; return f;
  }
};

template <class R, class M>
Field<R, M> field(std::string_view name, M R::*member) { return Field<R, M>{name, member, {}}; }

// Specialised once per record: kName, kDescription (empty: none), kRole and
// fields(), a tuple of Field in declaration order.
template <class T>
struct RecordInfo;

template <class T>
concept ToolRecord = requires {
  RecordInfo<T>::kName;
  RecordInfo<T>::fields();
};

// Specialised once per enumeration written as a bare word: kName,
// kDescription and kWords, the words of the values 0, 1, ... in order.
template <class T>
struct EnumInfo;

template <class T>
concept WordEnum = requires { EnumInfo<T>::kWords; };

template <WordEnum E>
std::string_view word_of(E value) {
  return EnumInfo<E>::kWords[static_cast<size_t>(value)];
}

template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsVector : std::false_type {};
template <class T> struct IsVector<std::vector<T>> : std::true_type {};
template <class T> struct IsFixedArray : std::false_type {};
template <class T, size_t N> struct IsFixedArray<std::array<T, N>> : std::true_type {};
template <class T> struct IsWordMap : std::false_type {};
template <class T> struct IsWordMap<std::map<std::string, T>> : std::true_type {};

template <class T>
inline constexpr bool kIsUnsigned = std::is_unsigned_v<T> && !std::is_same_v<T, bool>;

// Arguments a tool does not have, by name in ascending byte order.
using ExtraArguments = std::map<std::string, Json>;

// Calls fn(index, field) for each field of R, in declaration order.
template <ToolRecord R, class Fn>
void for_each_field(Fn&& fn) {
  const auto& fields = RecordInfo<R>::fields();
  [&]<size_t... I>(std::index_sequence<I...>) {
    (fn(I, std::get<I>(fields)), ...);
  }(std::make_index_sequence<std::tuple_size_v<std::decay_t<decltype(fields)>>>{});
}

template <ToolRecord R>
constexpr size_t field_count() {
  return std::tuple_size_v<std::decay_t<decltype(RecordInfo<R>::fields())>>;
}

}  // namespace tq::catalogue

// Declares the field table of one record; the body lists TQ_FIELD(name)
// entries inside TQ_FIELDS(...). Used at namespace tq::catalogue scope.
#define TQ_RECORD(Type, Role, Description)                              \
  template <>                                                           \
  struct RecordInfo<Type> {                                             \
    using R = Type;                                                     \
    static constexpr std::string_view kName = #Type;                    \
    static constexpr std::string_view kDescription = Description;       \
    static constexpr RecordRole kRole = RecordRole::Role;               \
    static const auto& fields();                                        \
  };                                                                    \
  inline const auto& RecordInfo<Type>::fields()

#define TQ_FIELDS(...)                                     \
  {                                                        \
    static const auto table = std::make_tuple(__VA_ARGS__); \
    return table;                                          \
  }

// One field whose JSON name is the member's name.
#define TQ_FIELD(member) ::tq::catalogue::field(#member, &R::member)

#define TQ_WORD_ENUM(Type, Description, ...)                                  \
  template <>                                                                 \
  struct EnumInfo<Type> {                                                     \
    static constexpr std::string_view kName = #Type;                          \
    static constexpr std::string_view kDescription = Description;             \
    static constexpr auto kWords = std::to_array<std::string_view>({__VA_ARGS__}); \
  }
