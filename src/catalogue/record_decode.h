// Decoding of parameter records from tool arguments, by type only: each
// member of the arguments object is matched by exact name (or the field's
// second name) and converted strictly by its field's type; members a record
// does not have are skipped, or kept in its ExtraArguments field; the first
// refusal ends decoding with the decoder's own text. Pure functions.
#pragma once

#include "base/result.h"
#include "catalogue/record_meta.h"

#include <cmath>
#include <limits>

namespace tq::catalogue {

// The decoder's own text, such as "missing field `text`" or
// "invalid type: null, expected a boolean". Never a position.
struct DecodeError {
  std::string text;
};

// The message prefix of every decoding failure of a tool's arguments.
inline constexpr std::string_view kDeserializePrefix = "failed to deserialize parameters: ";

// "null", "boolean `true`", "integer `-1`", "floating point `2.5`",
// "string \"x\"", "sequence" or "map".
std::string found_text(const Json& value);
// invalid_type is for a value of the wrong JSON kind, invalid_value for the right kind with
// unacceptable content. For a u32 field, true gives "invalid type: boolean `true`, expected u32"
// and -1 gives "invalid value: integer `-1`, expected u32".
DecodeError invalid_type(const Json& value, std::string_view expected);
DecodeError invalid_value(const Json& value, std::string_view expected);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string choices_text(const std::string_view* words, size_t count);

using DecodeStatus = tq::Status<DecodeError>;

// Declared ahead of the helpers because the two call each other: decode_record hands members to
// read_value, which comes back here for a nested record.
template <ToolRecord R>
tq::Result<R, DecodeError> decode_record(const Json& value);

namespace record_decode_detail {

// The format a field declares changes only the name shown in a refusal. The accepted range comes
// from the C++ type, in read_unsigned.
inline std::string_view integer_name(IntFormat format, std::string_view natural) {
  switch (format) {
    case IntFormat::kU16: return "u16";
    case IntFormat::kU32: return "u32";
    case IntFormat::kU64: return "u64";
    case IntFormat::kUsize: return "usize";
    case IntFormat::kNatural: break;
  }
  return natural;
}

template <class U>
std::string_view natural_integer_name() {
  if constexpr (sizeof(U) == 2) return "u16";
  else if constexpr (sizeof(U) == 4) return "u32";
  else return "u64";
}

// Accepts whole JSON numbers from 0 to the maximum of U and leaves out untouched on refusal. For a
// uint16_t, 65535 passes and 65536 is an invalid value, while 2.0 is an invalid type because it is
// stored as floating point.
template <class U>
DecodeStatus read_unsigned(const Json& value, U& out, std::string_view expected) {
  constexpr uint64_t kMax = std::numeric_limits<U>::max();
  // Must come before the is_number_integer test, which is also true for unsigned values; a number
  // above the int64_t maximum would otherwise be read as negative and refused.
  if (value.is_number_unsigned()) {
    uint64_t number = value.get<uint64_t>();
    if (number > kMax) return make_err(invalid_value(value, expected));
    out = static_cast<U>(number);
    return {};
  }
  if (value.is_number_integer()) {
    int64_t number = value.get<int64_t>();
    // The sign is tested before the cast, since -1 as uint64_t would be the largest value of that
    // type.
    if (number < 0 || static_cast<uint64_t>(number) > kMax) return make_err(invalid_value(value, expected));
    out = static_cast<U>(number);
    return {};
  }
  return make_err(invalid_type(value, expected));
}

// The index of the matching word becomes the enumeration value, so kWords must list the words of
// the values 0, 1, ... without gaps. Matching is exact, including letter case.
template <WordEnum E>
DecodeStatus read_word(const Json& value, E& out) {
  constexpr auto& words = EnumInfo<E>::kWords;
  auto find = [&](const std::string& word) -> std::optional<size_t> {
    for (size_t i = 0; i < words.size(); ++i)
      if (words[i] == word) return i;
    return std::nullopt;
  };
  auto unknown = [&](const std::string& word) {
    std::string text = "unknown variant `" + word + "`, ";
    // choices_text has no phrasing for an empty list, so that case is answered here.
    if (words.empty()) return DecodeError{text + "there are no variants"};
    return DecodeError{text + "expected " + choices_text(words.data(), words.size())};
  };
  if (value.is_string()) {
    const auto& word = value.get_ref<const std::string&>();
    auto index = find(word);
    if (!index) return make_err(unknown(word));
    out = static_cast<E>(*index);
    return {};
  }
  if (value.is_object()) {
    // The tagged form: an object with one member named after the value,
    // whose value is null.
    if (value.size() != 1) return make_err(DecodeError{"invalid value: map, expected map with a single key"});
    auto member = value.begin();
    auto index = find(member.key());
    if (!index) return make_err(unknown(member.key()));
    if (!member.value().is_null()) return make_err(invalid_type(member.value(), "unit"));
    out = static_cast<E>(*index);
    return {};
  }
  return make_err(invalid_type(value, "string or map"));
}

// Picks the conversion by the C++ type at compile time; a type without a branch stops the build.
// Null gets no special treatment here: read_field deals with it for optional fields, so a plain
// string or number refuses null.
template <class T>
DecodeStatus read_value(const Json& value, T& out, const FieldTraits& t) {
  if constexpr (std::is_same_v<T, Json>) {
    // Takes whatever JSON is sent, null included, but an optional Json field never gets that far
    // with null: read_field makes it absent first.
    out = value;
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) return make_err(invalid_type(value, "a string"));
    out = value.get<std::string>();
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) return make_err(invalid_type(value, "a boolean"));
    out = value.get<bool>();
    return {};
  } else if constexpr (kIsUnsigned<T>) {
    return read_unsigned(value, out, integer_name(t.int_format, natural_integer_name<T>()));
  } else if constexpr (std::is_floating_point_v<T>) {
    // Integers are numbers too; every number converts to the field's width.
    if (!value.is_number()) return make_err(invalid_type(value, std::is_same_v<T, float> ? "f32" : "f64"));
    // Each integer kind is read at its own width before it becomes a double, so large unsigned
    // values keep their sign. Whole numbers beyond 2^53 may round: 9007199254740993 becomes
    // 9007199254740992.
    double number = value.is_number_unsigned()  ? static_cast<double>(value.get<uint64_t>())
                    : value.is_number_integer() ? static_cast<double>(value.get<int64_t>())
                                                : value.get<double>();
    // A number past the field's range becomes an infinity, as IEEE
    // rounding would make it, never an undefined conversion.
    if (std::fabs(number) > static_cast<double>(std::numeric_limits<T>::max()))
      out = std::copysign(std::numeric_limits<T>::infinity(), static_cast<T>(number > 0 ? 1 : -1));
    else
      out = static_cast<T>(number);
    return {};
  } else if constexpr (WordEnum<T>) {
    return read_word(value, out);
  } else if constexpr (ToolRecord<T>) {
    // The nested refusal is passed up unchanged, so its text does not say which outer field held
    // the record.
    auto decoded = decode_record<T>(value);
    if (!decoded.ok()) return make_err(std::move(decoded).error());
    out = std::move(decoded).value();
    return {};
  } else if constexpr (IsVector<T>::value) {
    if (!value.is_array()) return make_err(invalid_type(value, "a sequence"));
    // Elements gather in a local list, so a refused element leaves out as it was. The field's
    // traits go along with each element, which lets an integer format name the elements' type, but
    // the field's check runs once, on the whole list, in read_field.
    T items;
    items.reserve(value.size());
    for (const auto& element : value) {
      typename T::value_type item{};
      auto status = read_value(element, item, t);
      if (!status.ok()) return status;
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return {};
  } else {
    static_assert(sizeof(T) == 0, "no decoder for this type");
  }
}

// Null gives an empty list and a single string a list of one. One element that is not a string
// refuses the whole list, with the same text as any other unsuitable value.
inline DecodeStatus read_string_or_list(const Json& value, std::vector<std::string>& out) {
  auto refusal = [] { return DecodeError{"data did not match any variant of untagged enum OneOrMany"}; };
  if (value.is_null()) {
    out.clear();
  } else if (value.is_string()) {
    out = {value.get<std::string>()};
  } else if (value.is_array()) {
    std::vector<std::string> items;
    for (const auto& element : value) {
      if (!element.is_string()) return make_err(refusal());
      items.push_back(element.get<std::string>());
    }
    out = std::move(items);
  } else {
    return make_err(refusal());
  }
  return {};
}

template <class M>
DecodeStatus read_field(const Json& value, M& out, const FieldTraits& t) {
  if constexpr (std::is_same_v<M, std::vector<std::string>>) {
    // Returns directly, so a check declared on a string_or_list field is not run.
    if (t.string_or_list) return read_string_or_list(value, out);
  }
  if constexpr (IsOptional<M>::value) {
    // Null makes the field absent and skips its check, just as if the argument had not been sent.
    if (value.is_null()) {
      out.reset();
      return {};
    }
    typename M::value_type inner{};
    auto status = read_value(value, inner, t);
    if (!status.ok()) return status;
    out = std::move(inner);
  } else {
    auto status = read_value(value, out, t);
    if (!status.ok()) return status;
  }
  // Runs after the conversion, so the check can rely on the JSON kind being right. It receives the
  // original JSON value, not the converted one, and out is already assigned when it refuses.
  if (t.check) {
    if (auto refusal = t.check(value)) return make_err(DecodeError{std::move(*refusal)});
  }
  return {};
}

template <ToolRecord R>
bool has_extra_field() {
  bool found = false;
  for_each_field<R>([&](size_t, const auto& f) { found = found || f.traits.extra; });
  return found;
}

// Walks the members that were sent, not the fields, so a bad value is reported before a missing
// field. Fields that were not sent keep the defaults of R{}.
template <ToolRecord R>
tq::Result<R, DecodeError> decode_object(const Json& object) {
  constexpr size_t kFields = field_count<R>();
  R record{};
  // Indexed by field position, and used twice: to catch a field given more than once and to find
  // required fields that never came.
  std::array<bool, kFields> seen{};
  for (auto member = object.begin(); member != object.end(); ++member) {
    const std::string& key = member.key();
    bool matched = false;
    DecodeStatus status;
    for_each_field<R>([&](size_t index, const auto& f) {
      using M = typename std::decay_t<decltype(f)>::Member;
      // The ExtraArguments map has no decoder in read_value, so this must be a compile-time test;
      // a run-time one would still instantiate read_field for the map and fail to build.
      if constexpr (!std::is_same_v<M, ExtraArguments>) {
        // for_each_field cannot stop early, so once a member has been matched the remaining fields
        // are passed over here.
        if (matched || f.traits.extra) return;
        if (key != f.name && (f.traits.alias.empty() || key != f.traits.alias)) return;
        matched = true;
        // Reached when an argument comes under both the field's name and its alias. The refusal
        // gives the field's own name, whichever spelling came second.
        if (seen[index]) {
          status = make_err(DecodeError{"duplicate field `" + std::string(f.name) + "`"});
          return;
        }
        seen[index] = true;
        status = read_field(member.value(), record.*(f.member), f.traits);
      }
    });
    if (!status.ok()) return make_err(std::move(status).error());
    if (matched) continue;
    // Only unmatched members get here. They are kept as sent, with no conversion; in a record
    // without an extra field this loop does nothing and the member is dropped.
    for_each_field<R>([&](size_t, const auto& f) {
      using M = typename std::decay_t<decltype(f)>::Member;
      if constexpr (std::is_same_v<M, ExtraArguments>) {
        if (f.traits.extra) (record.*(f.member)).insert_or_assign(key, member.value());
      }
    });
  }
  // Only the first missing required field in declaration order is reported, even if several are
  // absent.
  std::optional<DecodeError> missing;
  for_each_field<R>([&](size_t index, const auto& f) {
    if (!missing && f.traits.required && !seen[index])
      missing = DecodeError{"missing field `" + std::string(f.name) + "`"};
  });
  if (missing) return make_err(std::move(*missing));
  return record;
}

// A nested record given as an array holds its fields in declaration order.
template <ToolRecord R>
tq::Result<R, DecodeError> decode_positional(const Json& array) {
  constexpr size_t kFields = field_count<R>();
  R record{};
  DecodeStatus status;
  for_each_field<R>([&](size_t index, const auto& f) {
    using M = typename std::decay_t<decltype(f)>::Member;
    if constexpr (!std::is_same_v<M, ExtraArguments>) {
      if (!status.ok()) return;
      // Every field needs an element, including those not marked required: a record of 2 fields
      // given 1 element is refused with "invalid length 1", and an optional field has to be sent
      // as null.
      if (index >= array.size()) {
        status = make_err(DecodeError{"invalid length " + std::to_string(array.size()) + ", expected struct " +
                                      std::string(RecordInfo<R>::kName) + " with " + std::to_string(kFields) +
                                      (kFields == 1 ? " element" : " elements")});
        return;
      }
      status = read_field(array[index], record.*(f.member), f.traits);
    }
  });
  if (!status.ok()) return make_err(std::move(status).error());
  // Checked last, so a refused element is reported before surplus ones.
  if (array.size() > kFields)
    return make_err(DecodeError{"invalid length " + std::to_string(array.size()) + ", expected fewer elements in array"});
  return record;
}

}  // namespace record_decode_detail

template <ToolRecord R>
tq::Result<R, DecodeError> decode_record(const Json& value) {
  const std::string expected = "struct " + std::string(RecordInfo<R>::kName);
  if (value.is_object()) return record_decode_detail::decode_object<R>(value);
  // A record that collects extra arguments needs their names, which an array cannot give, so for
  // such a record an array is refused as an invalid type.
  if (value.is_array() && !record_decode_detail::has_extra_field<R>())
    return record_decode_detail::decode_positional<R>(value);
  return make_err(invalid_type(value, expected));
}

// The tool-call form: absent or null arguments count as an empty object; a
// failure is the message of the invalid-params error that answers the call,
// "failed to deserialize parameters: " + the decoder's text.
template <ToolRecord P>
tq::Result<P, std::string> from_arguments(const std::optional<Json>& arguments) {
  // Lets args refer to either object without copying the arguments. The empty object is still
  // decoded in full, so a call without arguments to a tool that requires `text` answers "failed to
  // deserialize parameters: missing field `text`".
  static const Json kEmpty = Json::object();
  const Json& args = arguments && !arguments->is_null() ? *arguments : kEmpty;
  auto decoded = decode_record<P>(args);
  if (!decoded.ok()) return make_err(std::string(kDeserializePrefix) + decoded.error().text);
  return std::move(decoded).value();
}

}  // namespace tq::catalogue
