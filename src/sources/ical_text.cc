/*
 * Turns the parsed properties of one contact or one event into a Markdown text. Both builders
 * settle the heading first, with a placeholder when no usable name or title is found, then add
 * labelled lines in a fixed order whatever the order of the input, and end with the free text.
 * They share small helpers for trimming, person names and times, and keep no state between calls.
 * Free-form fields are unescaped and then trimmed, while repeat rules, states, e-mail addresses
 * and phone numbers are only trimmed.
 */
#include "sources/ical_text.h"

#include "base/text.h"
#include "models/text_pieces.h"

namespace tq::sources {

namespace {

std::string trimmed(std::string_view text) { return std::string(base::trim_unicode_space(text)); }

// White space goes first because the prefix is looked for only at the very start. The loops take
// off repeated prefixes, so "mailto:mailto:a@b" gives "a@b".
std::string strip_mailto(std::string_view value) {
  std::string_view v = base::trim_unicode_space(value);
  while (v.rfind("mailto:", 0) == 0) v.remove_prefix(7);
  while (v.rfind("MAILTO:", 0) == 0) v.remove_prefix(7);
  return std::string(v);
}

// A CN parameter wins as soon as it is present, even with an empty value; the address is used only
// when there is none.
std::string person_name(const IcalProperty& p) {
  if (auto cn = first_param(p, "CN")) return *cn;
  return strip_mailto(p.value);
}

// A missing property and a blank text both add nothing, not even the empty line. Unescaping comes
// before the heading marks are escaped, so that line breaks written as escapes are real ones by
// then.
void append_free_text(std::string& out, const IcalProperty* p) {
  if (p == nullptr) return;
  const std::string text = trimmed(unescape_ical_text(p->value));
  if (text.empty()) return;
  out.append("\n").append(models::escape_heading_marks(text)).append("\n");
}

}  // namespace

std::string ical_time_text(const IcalProperty& property) {
  const auto parsed = parse_ical_datetime(property.value);
  const std::string value = trimmed(property.value);
  const std::string base_text = parsed ? parsed->display : value;
  // The zone parameter is tested first, so a value that has a TZID and also ends in "Z" gets only
  // the zone name.
  if (auto tzid = first_param(property, "TZID")) return base_text + " (" + *tzid + ")";
  // "20240305T090000Z" becomes "2024-03-05 09:00 UTC". The test needs the trimmed value, as a
  // trailing blank would hide the "Z".
  if (!value.empty() && value.back() == 'Z') return base_text + " UTC";
  return base_text;
}

std::vector<std::string> attendee_names(const std::vector<IcalProperty>& properties) {
  std::vector<std::string> names;
  for (const IcalProperty& p : properties) {
    if (p.name == "ATTENDEE") names.push_back(person_name(p));
  }
  return names;
}

std::string contact_text(const std::vector<IcalProperty>& properties) {
  std::string name;
  if (const IcalProperty* fn = first_property(properties, "FN")) name = trimmed(unescape_ical_text(fn->value));
  if (name.empty()) {
    if (const IcalProperty* n = first_property(properties, "N")) {
      // Without a usable FN the name is built from the first two components of N, the second put
      // in front: "Doe;Jane;;;" has its separators at 3 and 8, which gives "Jane" and then "Doe".
      const std::string& v = n->value;
      const size_t semi = v.find(';');
      std::string candidate;
      if (semi == std::string::npos) {
        candidate = " " + v;
      } else {
        const size_t next = v.find(';', semi + 1);
        candidate = v.substr(semi + 1, next == std::string::npos ? std::string::npos : next - semi - 1) + " " +
                    v.substr(0, semi);
      }
      name = trimmed(unescape_ical_text(candidate));
    }
  }
  if (name.empty()) name = "(no name)";
  std::string out = "# " + name + "\n\n";
  if (const IcalProperty* org = first_property(properties, "ORG")) {
    std::string v;
    for (char c : org->value) {
      if (c == ';') {
        v.append(", ");
      } else {
        v.push_back(c);
      }
    }
    // Empty components leave separators at the ends ("Acme, , "): commas and
    // white space go from both ends until neither is left.
    const std::string text = unescape_ical_text(v);
    std::string_view rest = text;
    // "Acme, , " becomes "Acme, " in the first pass and "Acme" in the second; the third changes
    // nothing and ends the loop. `rest` is a view into `text`, which must outlive it.
    for (std::string_view before; before != rest;) {
      before = rest;
      rest = base::trim_unicode_space(rest);
      while (!rest.empty() && rest.front() == ',') rest.remove_prefix(1);
      while (!rest.empty() && rest.back() == ',') rest.remove_suffix(1);
    }
    out.append("Organisation: ").append(rest).append("\n");
  }
  if (const IcalProperty* title = first_property(properties, "TITLE")) {
    out.append("Title: ").append(trimmed(unescape_ical_text(title->value))).append("\n");
  }
  // Each EMAIL and TEL gets its own line, unlike the fields looked up with first_property, where
  // later duplicates are ignored.
  for (const IcalProperty& p : properties) {
    if (p.name == "EMAIL") out.append("Email: ").append(trimmed(p.value)).append("\n");
  }
  for (const IcalProperty& p : properties) {
    if (p.name == "TEL") out.append("Phone: ").append(trimmed(p.value)).append("\n");
  }
  if (const IcalProperty* bday = first_property(properties, "BDAY")) {
    out.append("Birthday: ").append(ical_time_text(*bday)).append("\n");
  }
  append_free_text(out, first_property(properties, "NOTE"));
  return out;
}

std::string event_text(const std::vector<IcalProperty>& properties) {
  std::string title;
  if (const IcalProperty* s = first_property(properties, "SUMMARY")) title = trimmed(unescape_ical_text(s->value));
  if (title.empty()) title = "(no title)";
  std::string out = "# " + title + "\n\n";
  if (const IcalProperty* p = first_property(properties, "DTSTART")) out.append("Starts: " + ical_time_text(*p) + "\n");
  if (const IcalProperty* p = first_property(properties, "DTEND")) out.append("Ends: " + ical_time_text(*p) + "\n");
  if (const IcalProperty* p = first_property(properties, "LOCATION")) {
    const std::string where = trimmed(unescape_ical_text(p->value));
    if (!where.empty()) out.append("Where: " + where + "\n");
  }
  if (const IcalProperty* p = first_property(properties, "RRULE")) out.append("Repeats: " + trimmed(p->value) + "\n");
  if (const IcalProperty* p = first_property(properties, "STATUS")) out.append("Status: " + trimmed(p->value) + "\n");
  if (const IcalProperty* p = first_property(properties, "ORGANIZER")) out.append("Organizer: " + person_name(*p) + "\n");
  const std::vector<std::string> with = attendee_names(properties);
  if (!with.empty()) {
    out.append("With: ");
    for (size_t i = 0; i < with.size(); ++i) out.append(i > 0 ? ", " : "").append(with[i]);
    out.append("\n");
  }
  append_free_text(out, first_property(properties, "DESCRIPTION"));
  return out;
}

}  // namespace tq::sources
