// Field tables of the tool records. Every parameter and result record
// describes its fields once, in declaration order, with what its JSON form,
// its decoding and its JSON Schema need (names, second names, descriptions,
// bounds, defaults, omission rules). The writer (record_json.h), the decoder
// (record_decode.h) and the schema generator (record_schema.h) all read the
// same table, so the three cannot drift apart. Owns no state.
#pragma once

#include "base/result.h"
#include "catalogue/json_value.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tq::catalogue {

// Integer formats of the schemas; kNatural takes the C++ type's width.
enum class IntFormat : uint8_t { kNatural, kU16, kU32, kU64, kUsize };

// Parameter records are read from tool arguments; result records are written.
enum class RecordRole : uint8_t { kParams, kResult };

// A bound or default a field table states, kept as constant data so that
// a table is built by the compiler, with no code to run or destroy: none,
// null, a boolean, an integer, a number, a string or the empty list.
class JsonConst {
 public:
  constexpr JsonConst() = default;
  constexpr JsonConst(std::nullptr_t) : kind_(Kind::kNull) {}
  constexpr JsonConst(bool value) : kind_(Kind::kBool), integer_(value) {}
  constexpr JsonConst(int value) : kind_(Kind::kInteger), integer_(value) {}
  constexpr JsonConst(double value) : kind_(Kind::kNumber), number_(value) {}
  constexpr JsonConst(const char* text) : kind_(Kind::kString), text_(text) {}
  static constexpr JsonConst empty_list() {
    JsonConst value;
    value.kind_ = Kind::kEmptyList;
    return value;
  }

  constexpr explicit operator bool() const { return kind_ != Kind::kNone; }

  // The value as JSON, with the type it was stated with ("0" an integer,
  // "0.0" a number).
  Json json() const {
    switch (kind_) {
      case Kind::kNone:
      case Kind::kNull: return Json(nullptr);
      case Kind::kBool: return Json(integer_ != 0);
      case Kind::kInteger: return Json(integer_);
      case Kind::kNumber: return Json(number_);
      case Kind::kString: return Json(std::string(text_));
      case Kind::kEmptyList: return Json::array();
    }
    return Json(nullptr);
  }

 private:
  enum class Kind : uint8_t { kNone, kNull, kBool, kInteger, kNumber, kString, kEmptyList };
  Kind kind_ = Kind::kNone;
  int64_t integer_ = 0;
  double number_ = 0;
  std::string_view text_;
};

// What a field declares beyond its C++ type. std::optional members are the
// optional fields: absent or null when read, left out when written.
struct FieldTraits {
  std::string_view alias;            // a second accepted argument name
  std::string_view description;      // schema description; empty: none
  IntFormat int_format = IntFormat::kNatural;
  JsonConst minimum;
  JsonConst maximum;
  JsonConst schema_default;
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

  // Each sets one trait of the field being declared, in place.
  constexpr Field& desc(std::string_view text) { traits.description = text; return *this; }
  constexpr Field& alias(std::string_view second) { traits.alias = second; return *this; }
  constexpr Field& fmt(IntFormat format) { traits.int_format = format; return *this; }
  constexpr Field& usize() { return fmt(IntFormat::kUsize); }
  constexpr Field& min(JsonConst bound) { traits.minimum = bound; return *this; }
  constexpr Field& max(JsonConst bound) { traits.maximum = bound; return *this; }
  constexpr Field& def(JsonConst value) { traits.schema_default = value; return *this; }
  constexpr Field& def_null() { return def(nullptr); }
  constexpr Field& def_empty_list() { return def(JsonConst::empty_list()); }
  constexpr Field& required() { traits.required = true; return *this; }
  constexpr Field& omit_empty() { traits.omit_empty = true; return *this; }
  constexpr Field& omit_false() { traits.omit_false = true; return *this; }
  constexpr Field& omit_zero() { traits.omit_zero = true; return *this; }
  constexpr Field& null_when_absent() { traits.null_when_absent = true; return *this; }
  constexpr Field& not_required() { traits.not_required = true; return *this; }
  constexpr Field& unlisted() { traits.unlisted = true; return *this; }
  constexpr Field& extra() { traits.extra = true; return *this; }
  constexpr Field& flatten() { traits.flatten = true; return *this; }
  constexpr Field& string_or_list() { traits.string_or_list = true; return *this; }
  constexpr Field& check(std::optional<std::string> (*refusal)(const Json&)) {
    traits.check = refusal;
    return *this;
  }
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view name, M R::*member) { return Field<R, M>{name, member, {}}; }

// The fields of one record, each of its own type, as one flat aggregate: a
// base per field, so that a table of n fields costs the compiler n plain
// members instead of a tuple's n nested levels and their constructors.
template <size_t I, class F>
struct FieldSlot {
  F field;
};

template <class Indices, class... F>
struct FieldList;

template <size_t... I, class... F>
struct FieldList<std::index_sequence<I...>, F...> : FieldSlot<I, F>... {
  static constexpr size_t kCount = sizeof...(F);

  template <class Fn>
  void each(Fn& fn) const {
    (fn(I, static_cast<const FieldSlot<I, F>&>(*this).field), ...);
  }
};

template <class... F>
constexpr FieldList<std::index_sequence_for<F...>, std::decay_t<F>...> field_list(F&&... fields) {
  return {{std::forward<F>(fields)}...};
}

// Specialised once per record: kName, kDescription (empty: none), kRole and
// fields(), a FieldList in declaration order. fields() is a template so
// that a unit builds the tables of the records it reads or writes, not of
// every record its headers name.
template <class T>
struct RecordInfo;

// Asks only for the name: a test of the table itself would build it.
template <class T>
concept ToolRecord = requires { RecordInfo<T>::kName; };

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

// The decoder's own text, such as "missing field `text`" or
// "invalid type: null, expected a boolean". Never a position.
struct DecodeError {
  std::string text;
};

// The record codecs (record_decode.h, record_json.h, record_schema.h),
// declared here so that tool_records.h can name the compiled ones.
template <ToolRecord R>
tq::Result<R, DecodeError> decode_record(const Json& value);
template <class T>
Json to_json(const T& value);
template <ToolRecord R>
std::shared_ptr<const Json> record_schema();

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
  RecordInfo<R>::fields().each(fn);
}

template <ToolRecord R>
constexpr size_t field_count() {
  return std::decay_t<decltype(RecordInfo<R>::fields())>::kCount;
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
    template <class Self = Type>                                        \
    static const auto& fields();                                        \
  };                                                                    \
  template <class Self>                                                 \
  inline const auto& RecordInfo<Type>::fields()

#define TQ_FIELDS(...)                                     \
  {                                                        \
    using R [[maybe_unused]] = Self;                       \
    static constexpr auto table = ::tq::catalogue::field_list(__VA_ARGS__); \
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
