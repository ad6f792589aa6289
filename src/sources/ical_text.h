// Contacts and events as short fixed-layout texts: a "# " heading with the
// person's name or the event's title, one labelled line per known field, then
// the note or description with its heading marks escaped. Pure.
#pragma once

#include <string>
#include <vector>

#include "sources/ical_properties.h"

namespace tq::sources {

std::string contact_text(const std::vector<IcalProperty>& properties);
std::string event_text(const std::vector<IcalProperty>& properties);
// A DTSTART, DTEND or BDAY as shown: the parsed display (or the trimmed
// value), then " (TZID)" or " UTC" for a value ending in "Z".
std::string ical_time_text(const IcalProperty& property);
// One name per ATTENDEE, in item order.
std::vector<std::string> attendee_names(const std::vector<IcalProperty>& properties);

}  // namespace tq::sources
