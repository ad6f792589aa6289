// Sample records for tests, made from the records' own field tables: a full
// sample sets every optional value and puts one element in every list; a
// minimal sample leaves every optional value absent and every list empty.
#pragma once

#include "catalogue/record_meta.h"

namespace tq::catalogue::testing {

template <class T>
T full_sample() {
  if constexpr (std::is_same_v<T, Json>) {
    return Json{{"answer", 42}, {"items", Json::array({"a", "b"})}};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "sample";
  } else if constexpr (std::is_same_v<T, bool>) {
    return true;
  } else if constexpr (kIsUnsigned<T>) {
    return 1;
  } else if constexpr (std::is_same_v<T, float>) {
    return 0.25f;
  } else if constexpr (std::is_same_v<T, double>) {
    return 1.5;
  } else if constexpr (WordEnum<T>) {
    return static_cast<T>(EnumInfo<T>::kWords.size() - 1);
  } else if constexpr (IsOptional<T>::value) {
    return full_sample<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    return T{full_sample<typename T::value_type>()};
  } else if constexpr (IsFixedArray<T>::value) {
    T array{};
    for (auto& item : array) item = full_sample<typename T::value_type>();
    return array;
  } else if constexpr (IsWordMap<T>::value) {
    return T{{"key", full_sample<typename T::mapped_type>()}};
  } else if constexpr (ToolRecord<T>) {
    T record{};
    for_each_field<T>([&](size_t, const auto& f) {
      using M = typename std::decay_t<decltype(f)>::Member;
      if constexpr (!std::is_same_v<M, ExtraArguments>) record.*(f.member) = full_sample<M>();
    });
    return record;
  } else {
    static_assert(sizeof(T) == 0, "no sample for this type");
  }
}

template <ToolRecord T>
T minimal_sample() {
  return T{};
}

}  // namespace tq::catalogue::testing
