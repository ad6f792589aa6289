// Small records that exercise each reading rule on its own, mirrored by the
// reference program that produced the expected texts of the case tables.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/json/json_read.h"

namespace tq::records::probe {

struct Probe {
  uint64_t id = 0;
  std::string name;
  uint32_t count = 0;
  std::optional<std::string> note;
  std::vector<std::string> tags;
};

inline const json::RecordDesc<Probe>& probe_record() {
  static const auto desc = json::record<Probe>("Probe", {
      json::required<&Probe::id>("id"),
      json::required<&Probe::name>("name"),
      json::defaulted<&Probe::count>("count"),
      json::optional<&Probe::note>("note"),
      json::defaulted<&Probe::tags>("tags"),
  });
  return desc;
}

// A record with the one field "v" of type T: each value type's rules alone.
template <typename T>
struct Box {
  T v{};
};

template <typename T>
const json::RecordDesc<Box<T>>& box_record(const char* name) {
  static const auto desc = json::record<Box<T>>(name, {json::required<&Box<T>::v>("v")});
  return desc;
}

}  // namespace tq::records::probe

namespace tq::records::json {
template <>
struct JsonRead<probe::Probe> : RecordRead<probe::Probe, probe::probe_record> {};
}  // namespace tq::records::json
