// The JSON form of tool records: members in field order, absent optional
// values and the lists, flags and counts a record leaves out omitted, floats
// in their own shortest form and always finite. Pure functions.
#pragma once

#include "catalogue/record_meta.h"

#include <cmath>

namespace tq::catalogue {

template <class T>
Json to_json(const T& value);

namespace record_json_detail {

// One member by its type alone, so that a type's writing is compiled once
// however many records hold it.
template <class M>
void put_value(Json& out, std::string_view name, const M& value, const FieldTraits& t) {
  if (t.extra) return;
  if constexpr (ToolRecord<M>) {
    if (t.flatten) {
      Json inline_fields = to_json(value);
      for (auto& [inner_key, inner] : inline_fields.items()) out[inner_key] = inner;
      return;
    }
  }
  const std::string key(name);
  if constexpr (IsOptional<M>::value) {
    if (!value) {
      if (t.null_when_absent) out[key] = nullptr;
      return;
    }
    using Inner = typename M::value_type;
    if constexpr (std::is_floating_point_v<Inner>) {
      // An optional figure that cannot be shown is left out, like any
      // other absent value.
      if (!std::isfinite(*value)) return;
    }
    out[key] = to_json(*value);
    return;
  } else {
    if constexpr (IsVector<M>::value) {
      if (t.omit_empty && value.empty()) return;
    } else if constexpr (std::is_same_v<M, bool>) {
      if (t.omit_false && !value) return;
    } else if constexpr (kIsUnsigned<M>) {
      if (t.omit_zero && value == 0) return;
    }
    out[key] = to_json(value);
  }
}

template <class R, class M>
void put_field(Json& out, const R& record, const Field<R, M>& f) {
  put_value(out, f.name, record.*(f.member), f.traits);
}

}  // namespace record_json_detail

template <class T>
Json to_json(const T& value) {
  if constexpr (std::is_same_v<T, Json>) {
    return value;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Json(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    return Json(value);
  } else if constexpr (std::is_same_v<T, float>) {
    return json_f32(value);
  } else if constexpr (std::is_same_v<T, double>) {
    return json_f64(value);
  } else if constexpr (kIsUnsigned<T>) {
    return Json(static_cast<uint64_t>(value));
  } else if constexpr (WordEnum<T>) {
    return Json(std::string(word_of(value)));
  } else if constexpr (ToolRecord<T>) {
    Json out = Json::object();
    for_each_field<T>([&](size_t, const auto& f) { record_json_detail::put_field(out, value, f); });
    return out;
  } else if constexpr (IsVector<T>::value || IsFixedArray<T>::value) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(to_json(item));
    return out;
  } else if constexpr (IsWordMap<T>::value) {
    Json out = Json::object();
    for (const auto& [name, item] : value) out[name] = to_json(item);
    return out;
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
}

}  // namespace tq::catalogue
