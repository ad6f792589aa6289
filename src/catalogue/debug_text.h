// One-line debug texts of tool records for log lines: the record's name and
// every field with its value in declaration order, in braces, e.g.
// `PartitionOut { id: "0...", display_name: "unsorted", archived: false,
// is_default: true }`. Absent values show as None, present optional values
// as Some(...). Pure functions.
#pragma once

#include "catalogue/record_meta.h"

#include <cctype>

namespace tq::catalogue {

std::string debug_float(double value);
std::string debug_f32(float value);

template <class T>
std::string debug_text(const T& value) {
  if constexpr (std::is_same_v<T, Json>) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return json_quoted(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (kIsUnsigned<T>) {
    return std::to_string(value);
  } else if constexpr (std::is_same_v<T, float>) {
    return debug_f32(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    return debug_float(value);
  } else if constexpr (WordEnum<T>) {
    // The value's name: its word in CamelCase ("partition_archive" ->
    // "PartitionArchive").
    std::string name;
    bool upper = true;
    for (char c : word_of(value)) {
      if (c == '_') { upper = true; continue; }
      name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
      upper = false;
    }
    return name;
  } else if constexpr (IsOptional<T>::value) {
    return value ? "Some(" + debug_text(*value) + ")" : "None";
  } else if constexpr (IsVector<T>::value || IsFixedArray<T>::value) {
    std::string text = "[";
    bool first = true;
    for (const auto& item : value) {
      if (!first) text += ", ";
      first = false;
      text += debug_text(item);
    }
    return text + "]";
  } else if constexpr (IsWordMap<T>::value) {
    std::string text = "{";
    bool first = true;
    for (const auto& [key, item] : value) {
      if (!first) text += ", ";
      first = false;
      text += json_quoted(key) + ": " + debug_text(item);
    }
    return text + "}";
  } else if constexpr (ToolRecord<T>) {
    std::string text(RecordInfo<T>::kName);
    if (field_count<T>() == 0) return text;
    text += " {";
    bool first = true;
    for_each_field<T>([&](size_t, const auto& f) {
      text += first ? " " : ", ";
      first = false;
      text += std::string(f.name) + ": " + debug_text(value.*(f.member));
    });
    return text + " }";
  } else {
    static_assert(sizeof(T) == 0, "no debug text for this type");
  }
}

}  // namespace tq::catalogue
