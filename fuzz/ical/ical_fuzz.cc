// vCard and iCalendar: the input as a .vcf file read by the contacts kind
// and as a .ics file read by the calendar kind (items cut out line by line,
// each read again by its byte range and rendered), and as one item: its
// lines unfolded and decoded, rendered as a contact and as an event, every
// value read as a date and unescaped.
//
// What must hold: what every kind must (source_kind_run.h); a date read
// from a value shows as "YYYY-MM-DD" or "YYYY-MM-DD HH:MM".
#include <string>
#include <string_view>

#include "fuzz/common/fuzz_check.h"
#include "fuzz/common/source_kind_run.h"
#include "sources/ical_kind.h"
#include "sources/ical_properties.h"
#include "sources/ical_text.h"

using namespace tq::sources;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  tq::fuzz::read_kind_over("contacts", "people.vcf", bytes);
  tq::fuzz::read_kind_over("calendar", "events.ics", bytes);

  const std::vector<IcalProperty> properties = unfold_ical_lines(bytes);
  (void)contact_text(properties);
  (void)event_text(properties);
  (void)attendee_names(properties);
  (void)contact_member_id(properties);
  (void)event_member_id(properties);
  for (const IcalProperty& property : properties) {
    (void)unescape_ical_text(property.value);
    (void)ical_time_text(property);
    if (auto when = parse_ical_datetime(property.value)) {
      TQ_FUZZ_CHECK(when->display.size() == 10 || when->display.size() == 16, "a date shown in another form");
    }
  }
  return 0;
}
