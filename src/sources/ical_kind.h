// The contacts and calendar kinds: .vcf and .ics files under a source root
// cut into items (vCards, VEVENTs) streamed line by line, each item a member
// with a stable id and a byte-range locator; a re-read reads the range again
// and renders it, refusing a range that no longer starts with the item's
// begin line or whose recomputed id differs ("the file changed while it was
// being read"), so a rewritten file never gives another item's text under
// an old id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sources/ical_properties.h"
#include "sources/source_records.h"
#include "base/engine_error.h"

namespace tq::sources {

struct IcalItemFormat {
  std::string_view slug;         // "contacts" or "calendar"
  std::string_view extension;    // "vcf" or "ics"
  std::string_view object_type;  // "contact" or "event"
  std::string_view begin;        // "BEGIN:VCARD" or "BEGIN:VEVENT"
  std::string_view end;          // "END:VCARD" or "END:VEVENT"
  bool events = false;
};
const IcalItemFormat& contacts_format();
const IcalItemFormat& calendar_format();

EngineResult<WalkResult> split_vcard_ical_container(const IcalItemFormat& format, std::string_view root,
                                                    const ScanSettings& settings);
EngineResult<MemberContent> ical_member_text(const IcalItemFormat& format, const SourceEntry& entry);

std::string contact_member_id(const std::vector<IcalProperty>& properties);
struct EventIdentity {
  std::string id;
  std::optional<uint64_t> source_date_ms;
};
EventIdentity event_member_id(const std::vector<IcalProperty>& properties);

}  // namespace tq::sources
