// The property lines of one vCard or calendar event: physical lines
// unfolded (folded continuations and quoted-printable soft breaks), each
// content line split into name, parameters and value, the value decoded
// (quoted-printable, then the character set), and only the item's own
// properties kept (not those of nested components such as a VALARM). Also
// the TEXT unescape and the DATE / DATE-TIME reader. Pure; malformed input
// gives fewer properties or no date, never an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tq::sources {

struct IcalProperty {
  std::string name;                                         // upper-case, group prefix removed
  std::vector<std::pair<std::string, std::string>> params;  // keys upper-case, in order
  std::string value;                                        // decoded, still escaped, not trimmed
  bool operator==(const IcalProperty&) const = default;
};

std::vector<IcalProperty> unfold_ical_lines(std::string_view item);
std::string unescape_ical_text(std::string_view text);

struct IcalDateTime {
  uint64_t unix_ms = 0;  // the written wall-clock time taken as UTC
  std::string display;   // "YYYY-MM-DD" or "YYYY-MM-DD HH:MM"
  bool operator==(const IcalDateTime&) const = default;
};
std::optional<IcalDateTime> parse_ical_datetime(std::string_view value);

// The first property of that name, or none.
const IcalProperty* first_property(const std::vector<IcalProperty>& properties, std::string_view name);
// The value of the first parameter with that key (ASCII case ignored).
std::optional<std::string> first_param(const IcalProperty& property, std::string_view key);

}  // namespace tq::sources
