// vCard and iCalendar: property lines, contact and event texts, and the two
// container kinds over files written by python3-vobject and python3-icalendar.
#include <gtest/gtest.h>

#include "common/temp_dir.h"
#include "sources/ical_kind.h"
#include "sources/ical_properties.h"
#include "sources/ical_text.h"
#include "sources/kind_readers.h"
#include "sources/member_helpers.h"
#include "sources/member_ids.h"
#include "sources/source_kind.h"
#include "test_files.h"

namespace tq::sources {
namespace {

// Checks the path from raw vCard and iCalendar bytes to finished text, layer by layer.
// unfold_ical_lines turns one item into properties, contact_text and event_text turn those into a
// headed note, and the two kinds list the items of whole files and read one again later. A listing
// gives each entry an "offset:length" locator, and the later read depends on it, so the last tests
// change files or locators between the two steps.
std::vector<IcalProperty> props(const std::string& item) { return unfold_ical_lines(item); }

TEST(IcalPropertiesTest, UnfoldingParametersAndNesting) {
  const std::string crlf =
      "BEGIN:VEVENT\r\nDESCRIPTION:one\r\n two\r\n\tthree\r\nitem1.EMAIL;TYPE=work:a@b\r\nfn:Jane\r\n"
      "ATTENDEE;CN=\"Lee, Ann: PhD\";ROLE=REQ:mailto:a@b\r\nno colon here\r\n\r\n"
      "BEGIN:VALARM\r\nACTION:DISPLAY\r\nEND:VALARM\r\nSUMMARY:x\r\nEND:VEVENT\r\nAFTER:y\r\n";
  const auto p = props(crlf);
  // The same item with bare line feeds must parse alike, so every carriage return is erased and
  // the results are compared as a whole.
  std::string lf = crlf;
  for (size_t at; (at = lf.find('\r')) != std::string::npos;) lf.erase(at, 1);
  EXPECT_EQ(props(lf), p);
  // The five are DESCRIPTION, EMAIL, FN, ATTENDEE and SUMMARY. The alarm's ACTION belongs to a
  // nested component, the line without a colon is no property, and AFTER comes past the item's
  // END.
  ASSERT_EQ(p.size(), 5u);
  EXPECT_EQ(p[0].name, "DESCRIPTION");
  // Unfolding drops the line break and the one blank or tab after it, so the pieces join without a
  // space.
  EXPECT_EQ(p[0].value, "onetwothree");
  // The group prefix "item1." is cut off, and names are upper-cased, as "fn" shows below.
  EXPECT_EQ(p[1].name, "EMAIL");
  EXPECT_EQ(p[1].params, (std::vector<std::pair<std::string, std::string>>{{"TYPE", "work"}}));
  EXPECT_EQ(p[2].name, "FN");
  // Inside quotes the comma and the colon are plain text; otherwise the value would start at "
  // PhD".
  EXPECT_EQ(p[3].params[0], (std::pair<std::string, std::string>{"CN", "Lee, Ann: PhD"}));
  EXPECT_EQ(p[3].value, "mailto:a@b");
  EXPECT_EQ(p[4].name, "SUMMARY");
}

TEST(IcalPropertiesTest, QuotedPrintableAndCharsets) {
  // Wraps one line in a card and returns its first property's value; at(0) throws if the line gave
  // no property.
  auto value = [](const std::string& line) { return props("BEGIN:VCARD\n" + line + "\nEND:VCARD\n").at(0).value; };
  // A "=" at the line end is a soft break: the next line joins on although it does not start with
  // a blank, as folding would require.
  EXPECT_EQ(value("NOTE;ENCODING=QUOTED-PRINTABLE;CHARSET=UTF-8:caf=\n=C3=A9 ok"), "caf\xC3\xA9 ok");
  // The byte E9 is converted from the declared charset to UTF-8, giving C3 A9. Declared as UTF-8
  // in the next case, the same byte is malformed and becomes U+FFFD.
  EXPECT_EQ(value("NOTE;ENCODING=QUOTED-PRINTABLE;CHARSET=ISO-8859-1:caf=E9"), "caf\xC3\xA9");
  EXPECT_EQ(value("NOTE;ENCODING=QUOTED-PRINTABLE;CHARSET=UTF-8:caf=E9"), "caf\xEF\xBF\xBD");
  // Old cards write the encoding as a bare parameter without "ENCODING=". An escape cut short,
  // "=3", stays as it is, and without the parameter nothing is decoded.
  EXPECT_EQ(value("NOTE;QUOTED-PRINTABLE:a=3Db"), "a=b");
  EXPECT_EQ(value("NOTE;QUOTED-PRINTABLE:a=3"), "a=3");
  EXPECT_EQ(value("NOTE:a=3Db"), "a=3Db");
}

TEST(IcalPropertiesTest, UnescapeAndDates) {
  // A lone backslash at the end has nothing to escape and is kept.
  EXPECT_EQ(unescape_ical_text("a\\nb\\Nc\\,d\\;e\\\\f\\"), "a\nb\nc,d;e\\f\\");
  struct Case {
    const char* value;
    std::optional<IcalDateTime> want;
  };
  // Times count as UTC even without a "Z". The day is not checked against the month: 20230231
  // keeps its text, but its milliseconds roll over to 3 March 2023. An hour of 24, month 13 and
  // the year 1965 give no value, while the incomplete time "T1" falls back to midnight.
  const Case cases[] = {
      {"20240105", IcalDateTime{1704412800000, "2024-01-05"}},
      {"20240105T103000Z", IcalDateTime{1704450600000, "2024-01-05 10:30"}},
      {"2024-01-05T10:30:00", IcalDateTime{1704450600000, "2024-01-05 10:30"}},
      {"20230231", IcalDateTime{1677801600000, "2023-02-31"}},
      {"19650412", std::nullopt},
      {"00000101", std::nullopt},
      {"20241305", std::nullopt},
      {"20240105T2400", std::nullopt},
      {"--0412", std::nullopt},
      {"20240105T1", IcalDateTime{1704412800000, "2024-01-05 00:00"}},
      {"19991231T235959Z", IcalDateTime{946684799000, "1999-12-31 23:59"}},
      {"T", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_ical_datetime(c.value), c.want) << c.value;
}

TEST(IcalTextTest, Contacts) {
  auto text = [](const std::string& lines) { return contact_text(props("BEGIN:VCARD\n" + lines + "END:VCARD\n")); };
  // Without FN the heading is built from N, whose parts are family name first, so "Doe;Jane" turns
  // round to "Jane Doe".
  EXPECT_EQ(text("N:Doe;Jane;;;\n"), "# Jane Doe\n\n");
  EXPECT_EQ(text("N:Doe\n"), "# Doe\n\n");
  EXPECT_EQ(text("FN: \n"), "# (no name)\n\n");
  // The output order is fixed, not the card's: TEL comes before EMAIL here, yet the email lines
  // are printed first. Repeated emails get a line each.
  EXPECT_EQ(text("FN:Jane\\, Doe\nORG:Acme;Sales\nTEL:1\nEMAIL:a@x\nEMAIL:b@x\nBDAY:1985-04-12\n"),
            "# Jane, Doe\n\nOrganisation: Acme, Sales\nEmail: a@x\nEmail: b@x\nPhone: 1\nBirthday: 1985-04-12\n");
  // Empty ORG parts leave no stray commas, and a birthday without a year, which does not parse as
  // a date, is shown as written. The "#" that opens the note is escaped so that it cannot pass for
  // a heading.
  EXPECT_EQ(text("FN:J\nORG:Acme;;\nBDAY:--0412\nNOTE:# heading\\nline\n"),
            "# J\n\nOrganisation: Acme\nBirthday: --0412\n\n\\# heading\nline\n");
  EXPECT_EQ(text("FN:J\nNOTE:   \n"), "# J\n\n");
}

TEST(IcalTextTest, Events) {
  auto text = [](const std::string& lines) { return event_text(props("BEGIN:VEVENT\n" + lines + "END:VEVENT\n")); };
  EXPECT_EQ(text("LOCATION: \nRRULE:\n"), "# (no title)\n\nRepeats: \n");
  // A TZID is shown in parentheses and a trailing "Z" as "UTC". People appear by their CN
  // parameter; where there is none, as for the last attendee, the address is used with "mailto:"
  // removed in any case.
  EXPECT_EQ(text("SUMMARY:Standup\nDTSTART;TZID=Europe/Berlin:20240105T090000\nDTEND:20240105T093000Z\n"
                 "LOCATION:Room 1\nRRULE:FREQ=WEEKLY;BYDAY=MO\nSTATUS:CONFIRMED\n"
                 "ORGANIZER;CN=Ann Lee:mailto:ann@x\nATTENDEE;CN=first:mailto:f@x\nATTENDEE;CN=:mailto:s@x\n"
                 "ATTENDEE:MAILTO:t@x\nDESCRIPTION:# agenda\n"),
            "# Standup\n\nStarts: 2024-01-05 09:00 (Europe/Berlin)\nEnds: 2024-01-05 09:30 UTC\nWhere: Room 1\n"
            "Repeats: FREQ=WEEKLY;BYDAY=MO\nStatus: CONFIRMED\nOrganizer: Ann Lee\nWith: first, , t@x\n\n\\# agenda\n");
  // The "mailto:" prefix is removed as often as it is repeated, and a start that does not parse is
  // printed unchanged.
  EXPECT_EQ(text("ORGANIZER:mailto:mailto:bob@x\nDTSTART:T\n"), "# (no title)\n\nStarts: T\nOrganizer: bob@x\n");
  EXPECT_EQ(text("DTSTART;VALUE=DATE:20240105\n"), "# (no title)\n\nStarts: 2024-01-05\n");
}

// Files written by the Python libraries, once per test program.
std::filesystem::path python_made(const std::string& name, const std::string& script) {
  const auto dir = tq::testing::process_temp_dir("tq-sources", "ical");
  const auto out = testing::run({"/usr/bin/python3", "-c", script, (dir / name).string()});
  // A failure here does not stop the function; the path is still returned, and the caller's
  // copy_file then throws if the script left no file.
  EXPECT_EQ(out.code, 0) << script;
  return dir / name;
}

TEST(IcalKindTest, VobjectContacts) {
  tq::testing::TempDir root;
  // The cards cover the ways to get an id: a UID, no UID, and a UID already used in the file. The
  // preamble line puts the first card at an offset other than zero.
  const auto made = python_made("people.vcf", R"(
import sys, vobject
cards = []
for uid, fn, email in [('u-1', 'Ann Lee', 'ann@x'), ('', 'Bob', 'bob@x'), ('u-1', 'Ann Again', 'a2@x')]:
    c = vobject.vCard()
    c.add('fn').value = fn
    c.add('n').value = vobject.vcard.Name(family=fn.split()[-1], given=fn.split()[0])
    c.add('email').value = email
    if uid: c.add('uid').value = uid
    cards.append(c.serialize())
open(sys.argv[1], 'w', newline='').write('preamble\n' + ''.join(cards))
)");
  // The extension matches in any case, while "other.vcf.bak" below must not add a fourth entry.
  std::filesystem::copy_file(made, root / "people.VCF");
  testing::write_file(root / "other.vcf.bak", "BEGIN:VCARD\nFN:x\nEND:VCARD\n");
  auto r = contacts_read_members(root.path().string(), testing::walk_settings());
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->entries.size(), 3u);
  EXPECT_EQ(r->entries[0].source_uri, "people.VCF#contacts/u-1");
  // With no UID, the id is a hash over the name and the email, so the same card gets the same id
  // on the next listing.
  EXPECT_EQ(r->entries[1].member->member_id, hash_parts_hex({"Bob", "bob@x"}));
  const std::string second_u1 = r->entries[2].member->member_id;
  // The second "u-1" gets a suffix, since two entries with one id could not be told apart.
  EXPECT_EQ(second_u1.rfind("u-1-", 0), 0u);
  EXPECT_EQ(r->entries[0].member->object_type, "contact");
  EXPECT_FALSE(r->entries[0].member->source_date_ms);
  // The locators tile the file from the first BEGIN to the last END.
  const std::string bytes = testing::file_text(root / "people.VCF");
  uint64_t next = bytes.find("BEGIN:VCARD");
  for (const auto& e : r->entries) {
    const auto range = parse_byte_range_locator(e.member->locator);
    ASSERT_TRUE(range);
    EXPECT_EQ(range->offset, next);
    // Each range must start where the one before ended, so a gap or an overlap fails at the next
    // offset check.
    next = range->offset + range->length;
  }
  EXPECT_EQ(next, bytes.size());
  auto ann = contacts_read_member(r->entries[0]);
  ASSERT_TRUE(ann.ok());
  EXPECT_EQ(ann->text, "# Ann Lee\n\nEmail: ann@x\n");
  EXPECT_EQ(r->container_bytes, bytes.size());
}

TEST(IcalKindTest, IcalendarEventsWithOverridesAlarmsAndTimezones) {
  tq::testing::TempDir root;
  const auto made = python_made("cal.ics", R"(
import sys
from datetime import datetime, timezone
from icalendar import Calendar, Event, Alarm, Timezone
cal = Calendar(); cal.add('prodid', '-//t//t//'); cal.add('version', '2.0')
tz = Timezone(); tz.add('tzid', 'Europe/Berlin'); cal.add_component(tz)
e = Event(); e.add('uid', 'series@x'); e.add('summary', 'Weekly sync')
e.add('dtstart', datetime(2024, 1, 5, 9, 0, tzinfo=timezone.utc)); e.add('rrule', {'freq': 'weekly'})
a = Alarm(); a.add('action', 'DISPLAY'); a.add('description', 'alarm text'); e.add_component(a)
cal.add_component(e)
o = Event(); o.add('uid', 'series@x'); o.add('summary', 'Moved sync')
o.add('recurrence-id', datetime(2024, 1, 12, 9, 0, tzinfo=timezone.utc))
o.add('dtstart', datetime(2024, 1, 12, 10, 0, tzinfo=timezone.utc)); cal.add_component(o)
old = Event(); old.add('summary', 'Old'); old.add('dtstart', datetime(1965, 4, 12).date()); cal.add_component(old)
open(sys.argv[1], 'wb').write(cal.to_ical())
)");
  // The mixed-case name checks that the calendar kind, too, ignores case in extensions.
  std::filesystem::copy_file(made, root / "Work.Ics");
  auto r = calendar_read_members(root.path().string(), testing::walk_settings());
  ASSERT_TRUE(r.ok());
  // Only the three events count: the time zone is no member, and the alarm stays part of its
  // event.
  ASSERT_EQ(r->entries.size(), 3u);
  EXPECT_EQ(r->entries[0].member->member_id, "series@x");
  // This is 2024-01-05 09:00 UTC in milliseconds: midnight is 1704412800000, plus 9 hours of
  // 3600000.
  EXPECT_EQ(r->entries[0].member->source_date_ms, 1704445200000u);
  // A moved occurrence carries the UID of its series, so its RECURRENCE-ID is added to keep the
  // two ids apart.
  EXPECT_EQ(r->entries[1].member->member_id, safe_name_component("series@x_20240112T090000Z"));
  // The 1965 event is still listed; it merely has no date, as parse_ical_datetime gives none for
  // that year.
  EXPECT_FALSE(r->entries[2].member->source_date_ms);
  auto text = calendar_read_member(r->entries[0]);
  ASSERT_TRUE(text.ok());
  // The alarm's own description, "alarm text", must not turn up as the event's note.
  EXPECT_EQ(text->text, "# Weekly sync\n\nStarts: 2024-01-05 09:00 (UTC)\nRepeats: FREQ=WEEKLY\n");
}

TEST(IcalKindTest, CapsTruncationAndLocators) {
  tq::testing::TempDir root;
  const std::string card = "BEGIN:VCARD\nUID:a\nFN:A\nEND:VCARD\n";
  testing::write_file(root / "cut.vcf", card + "BEGIN:VCARD\nFN:half\n");
  // Two 33-byte cards make 66 bytes and the cap is set to 65, so this file is refused, while
  // cut.vcf with its 53 bytes is still read.
  testing::write_file(root / "big.vcf", card + card);
  ::setenv("TAVELQUORN_CONTAINER_MAX_BYTES", std::to_string(2 * card.size() - 1).c_str(), 1);
  // The cap is an environment variable, shared by the whole process. It is unset straight after
  // this call, before an ASSERT can return early and leave it set for later tests.
  auto r = contacts_read_members(root.path().string(), testing::walk_settings());
  ::unsetenv("TAVELQUORN_CONTAINER_MAX_BYTES");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->unread_containers.size(), 2u);
  EXPECT_EQ(r->unread_containers[0].reason, "document extraction failed: container is " +
                                                std::to_string(2 * card.size()) + " bytes, over the " +
                                                std::to_string(2 * card.size() - 1) +
                                                "-byte container cap; refusing to read it");
  EXPECT_EQ(r->unread_containers[1].reason, "the file ends inside an item");
  // The complete card ahead of the cut is kept, though its file is also reported as unread.
  ASSERT_EQ(r->entries.size(), 1u);
  SourceEntry e = r->entries[0];
  // A locator is exactly two unsigned numbers with one colon between them; each of these breaks
  // one part of that.
  for (const char* bad : {"12", "12:x", ":5", "-1:5", "1:2:3"}) {
    e.member->locator = bad;
    EXPECT_EQ(contacts_read_member(e).error().message(), "bad member locator") << bad;
  }
  // One byte over 32 MiB. The file holds only 53 bytes, yet the message is about the cap, so the
  // length is checked before the range is tried against the file.
  e.member->locator = "0:33554433";
  EXPECT_EQ(contacts_read_member(e).error().message(),
            "member is 33554433 bytes, over the 33554432-byte member cap; refusing it");
}

TEST(IcalKindTest, RewrittenContainerIsRefusedNotMisread) {
  tq::testing::TempDir root;
  testing::write_file(root / "a.vcf", "BEGIN:VCARD\nUID:one\nFN:One\nEND:VCARD\nBEGIN:VCARD\nUID:two\nFN:Two\nEND:VCARD\n");
  auto r = contacts_read_members(root.path().string(), testing::walk_settings());
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->entries.size(), 2u);
  // A field edited in place keeps the item: the new text is read.
  testing::write_file(root / "a.vcf", "BEGIN:VCARD\nUID:one\nFN:Uno\nEND:VCARD\nBEGIN:VCARD\nUID:two\nFN:Two\nEND:VCARD\n");
  EXPECT_EQ(contacts_read_member(r->entries[0])->text, "# Uno\n\n");
  // Items swapped: the old range now holds another card, which is refused.
  testing::write_file(root / "a.vcf", "BEGIN:VCARD\nUID:two\nFN:Two\nEND:VCARD\nBEGIN:VCARD\nUID:one\nFN:One\nEND:VCARD\n");
  // Both cards are 37 bytes long, so the old range 0:37 still holds one whole card. Only its id,
  // "two" in place of "one", shows that it is not the card that was listed.
  EXPECT_EQ(contacts_read_member(r->entries[0]).error().message(), "the file changed while it was being read");
  testing::write_file(root / "a.vcf", "BEGIN:VCARD\n");
  // The file is now 12 bytes long and the second card's range starts at 37, past its end.
  EXPECT_EQ(contacts_read_member(r->entries[1]).error().message(), "the file changed while it was being read");
}

}  // namespace
}  // namespace tq::sources
