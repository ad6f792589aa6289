/*
 * Turns the bytes of an .xlsx workbook into Markdown, one heading and pipe table per sheet that
 * has text. xlsx_text opens the zip, follows the package relationships to the workbook part and
 * from there to the sheets, shared strings and styles. Shared strings and styles must be loaded
 * before the sheets, since cells refer to both by index. read_sheet then streams a sheet's XML
 * into rows, and render_rows prints them. Missing relationships or styles are tolerated, while
 * damaged shared strings or an unreadable sheet fail the whole workbook.
 */
#include "sources/xlsx_text.h"

#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <vector>

#include "base/text.h"
#include "base/time.h"
#include "sources/member_helpers.h"
#include "sources/xml_pull.h"
#include "sources/zip_member.h"
#include "zip_archive/zip_archive.h"

namespace tq::sources {

namespace {

// The grid limits are compared with zero-based positions, so row 1048576 passes as 1048575 and the
// next one is dropped in finish_cell.
constexpr uint64_t kMaxRows = 1048576;
constexpr uint64_t kMaxColumns = 16384;
constexpr std::string_view kInvalid = "not a valid .xlsx workbook: ";

// An attribute value with its references resolved.
std::string attribute_text(std::string_view raw) {
  std::string out;
  for (size_t pos = 0; pos < raw.size();) {
    const size_t amp = raw.find('&', pos);
    if (amp == std::string_view::npos) {
      out.append(raw.substr(pos));
      break;
    }
    out.append(raw.substr(pos, amp - pos));
    const size_t semi = raw.find(';', amp);
    // An "&" without a closing ";" is no reference, so the rest is kept as written. In "R&amp;D"
    // the name "amp" is resolved and the scan goes on at "D".
    if (semi == std::string_view::npos) {
      out.append(raw.substr(amp));
      break;
    }
    append_entity_reference(raw.substr(amp + 1, semi - amp - 1), out);
    pos = semi + 1;
  }
  return out;
}

// Names are compared without their prefix, so "r:id" is found as "id". The value comes back raw;
// callers that need its references resolved pass it through attribute_text.
std::optional<std::string_view> attribute(const XmlEvent& e, std::string_view local) {
  for (const auto& [name, value] : e.attributes) {
    if (xml_local_name(name) == local) return value;
  }
  return std::nullopt;
}

// The folder part of a package path ("xl/" of "xl/workbook.xml").
std::string folder_of(std::string_view part) {
  const size_t slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}

// A relationship target resolved against the folder of its source part.
std::string resolve_target(std::string_view folder, std::string target) {
  // A leading slash means the package root, and zip entry names carry no such slash.
  if (!target.empty() && target.front() == '/') return target.substr(1);
  std::string path = std::string(folder) + target;
  // Collapse "dir/../" steps, which some writers use.
  for (size_t at; (at = path.find("/../")) != std::string::npos;) {
    const size_t start = path.rfind('/', at == 0 ? 0 : at - 1);
    path.erase(start == std::string::npos ? 0 : start + 1, at + 4 - (start == std::string::npos ? 0 : start + 1));
  }
  return path;
}

// Id -> (type, target) of a relationships part; empty when it is missing.
std::map<std::string, std::pair<std::string, std::string>> read_relationships(zip_t* zip, const std::string& part) {
  std::map<std::string, std::pair<std::string, std::string>> rels;
  auto xml = read_zip_member(zip, part);
  if (!xml.ok()) return rels;
  XmlPullReader reader(*xml);
  for (;;) {
    const XmlEvent& e = reader.next();
    // Malformed XML ends the loop just as the end of the part does, and the relationships read so
    // far are kept.
    if (e.kind == XmlEvent::Kind::kEof || e.kind == XmlEvent::Kind::kError) break;
    if ((e.kind == XmlEvent::Kind::kStart || e.kind == XmlEvent::Kind::kEmpty) &&
        xml_local_name(e.name) == "Relationship") {
      const auto id = attribute(e, "Id");
      const auto target = attribute(e, "Target");
      const auto type = attribute(e, "Type");
      // A repeated Id replaces the earlier entry. A missing Type is stored as an empty text, which
      // matches none of the suffix tests made later.
      if (id && target) rels[attribute_text(*id)] = {type ? attribute_text(*type) : "", attribute_text(*target)};
    }
  }
  return rels;
}

// Relationship types are matched by their ending because the part before it differs between the
// transitional and strict forms of the format.
bool rel_ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The shared strings: one buffer and (offset, length) per string.
struct SharedStrings {
  // Spans hold offsets rather than views, so they stay valid while the buffer grows and
  // reallocates.
  std::string buffer;
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  std::string_view at(size_t i) const {
    // An index past the table gives an empty text instead of an error. The view is good only while
    // the buffer is unchanged; read_sheet copies it at once.
    return i < spans.size() ? std::string_view(buffer).substr(spans[i].first, spans[i].second) : std::string_view();
  }
};

EngineStatus read_shared_strings(zip_t* zip, const std::string& part, SharedStrings& out) {
  // A workbook without this part is valid, so its absence is success with an empty table; a part
  // that exists but cannot be read is an error.
  if (zip_name_locate(zip, part.c_str(), ZIP_FL_ENC_RAW) < 0) return {};
  TQ_ASSIGN_OR_RETURN(std::string xml, read_zip_member(zip, part));
  XmlPullReader reader(xml);
  bool in_item = false;
  bool in_text = false;
  // Depth of open phonetic runs. Their "t" elements hold reading hints for the base text, which
  // would otherwise be glued onto the string itself.
  size_t phonetic = 0;
  uint64_t start = 0;
  for (;;) {
    const XmlEvent& e = reader.next();
    if (e.kind == XmlEvent::Kind::kEof) break;
    if (e.kind == XmlEvent::Kind::kError) {
      return make_err(document_error(std::string(kInvalid) + part + " is not well-formed XML"));
    }
    const std::string_view local = xml_local_name(e.name);
    switch (e.kind) {
      case XmlEvent::Kind::kStart:
        if (local == "si") {
          in_item = true;
          // The item's text starts here and runs to the buffer's end at "</si>", so a rich string
          // split over several "t" runs, such as "ab" and "cd", becomes one span "abcd".
          start = out.buffer.size();
        } else if (local == "rPh") {
          ++phonetic;
        } else if (local == "t" && in_item && phonetic == 0) {
          in_text = true;
        }
        break;
      case XmlEvent::Kind::kEmpty:
        if (local == "si") {
          if (out.spans.size() >= kMaxSharedStrings) break;
          // An empty item still takes a slot, because cells name strings by position and a skipped
          // one would shift all that follow.
          out.spans.emplace_back(out.buffer.size(), 0);
        }
        break;
      case XmlEvent::Kind::kEnd:
        if (local == "si" && in_item) {
          in_item = false;
          // Tested before adding, so a table of exactly kMaxSharedStrings items still passes.
          if (out.spans.size() >= kMaxSharedStrings) {
            return make_err(document_error(std::string(kInvalid) + "the shared strings table holds over " +
                                           std::to_string(kMaxSharedStrings) + " strings; refusing"));
          }
          out.spans.emplace_back(start, out.buffer.size() - start);
        } else if (local == "rPh") {
          if (phonetic > 0) --phonetic;
        } else if (local == "t") {
          in_text = false;
        }
        break;
      case XmlEvent::Kind::kText:
        if (in_text) out.buffer.append(e.text);
        break;
      case XmlEvent::Kind::kReference:
        if (in_text) append_entity_reference(e.name, out.buffer);
        break;
      default:
        break;
    }
  }
  return {};
}

enum class DateKind { kNone, kDateTime, kDuration };

// calamine-style reading of a custom number format: date and time letters
// outside quotes, escapes and brackets make a date; [h], [m] or [s] a duration.
DateKind custom_format_kind(std::string_view code) {
  // Examples: "yyyy-mm-dd" gives a date, "[h]:mm" a duration, and 0.00" days" neither, since its
  // letters are quoted.
  bool date = false;
  for (size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == '"') {
      const size_t close = code.find('"', i + 1);
      if (close == std::string_view::npos) break;
      i = close;
    } else if (c == '\\' || c == '_' || c == '*') {
      // These three take the next character as a literal, a width or a fill, so a letter there
      // says nothing about dates.
      ++i;
    } else if (c == '[') {
      const size_t close = code.find(']', i + 1);
      const std::string inner = base::ascii_lower(code.substr(i + 1, close == std::string_view::npos ? 0 : close - i - 1));
      // Only a bracket of one repeated letter counts, as "[hh]" does; "[Red]" fails the test and
      // is skipped whole. An unclosed bracket leaves `inner` empty and ends the scan.
      if (!inner.empty() && inner.find_first_not_of(inner[0]) == std::string::npos &&
          (inner[0] == 'h' || inner[0] == 'm' || inner[0] == 's')) {
        return DateKind::kDuration;
      }
      if (close == std::string_view::npos) break;
      i = close;
    } else if (c == ';') {
      break;  // only the first section decides
    } else {
      // Setting this bit lowers an ASCII letter, so "D" and "d" are treated alike.
      const char l = static_cast<char>(c | 0x20);
      if (l == 'd' || l == 'm' || l == 'y' || l == 'h' || l == 's') date = true;
    }
  }
  return date ? DateKind::kDateTime : DateKind::kNone;
}

// Built-in formats are referred to by id alone, without a format code in the styles part, so their
// kinds have to be fixed here.
DateKind builtin_format_kind(uint64_t id) {
  if ((id >= 14 && id <= 22) || id == 45 || id == 47) return DateKind::kDateTime;
  if (id == 46) return DateKind::kDuration;
  return DateKind::kNone;
}

// The date kind of every cell style (index into cellXfs).
std::vector<DateKind> read_styles(zip_t* zip, const std::string& part) {
  std::vector<DateKind> kinds;
  auto xml = read_zip_member(zip, part);
  // Without styles the list stays empty, and read_sheet then prints numbers plainly instead of as
  // dates.
  if (!xml.ok()) return kinds;
  std::map<uint64_t, std::string> custom;
  XmlPullReader reader(*xml);
  bool in_cell_xfs = false;
  for (;;) {
    const XmlEvent& e = reader.next();
    if (e.kind == XmlEvent::Kind::kEof || e.kind == XmlEvent::Kind::kError) break;
    const std::string_view local = xml_local_name(e.name);
    // "xf" elements also occur under cellStyleXfs; counting those would shift the indexes that
    // cells use.
    if (e.kind == XmlEvent::Kind::kStart && local == "cellXfs") in_cell_xfs = true;
    if (e.kind == XmlEvent::Kind::kEnd && local == "cellXfs") in_cell_xfs = false;
    if (e.kind != XmlEvent::Kind::kStart && e.kind != XmlEvent::Kind::kEmpty) continue;
    if (local == "numFmt") {
      const auto id = attribute(e, "numFmtId");
      const auto code = attribute(e, "formatCode");
      if (id && code) {
        if (auto n = parse_plus_decimal(*id)) custom[*n] = attribute_text(*code);
      }
    } else if (local == "xf" && in_cell_xfs) {
      const auto id = attribute(e, "numFmtId");
      const uint64_t n = id ? parse_plus_decimal(*id).value_or(0) : 0;
      const auto it = custom.find(n);
      // One entry is pushed per "xf" even when its id is missing or malformed, which keeps
      // positions aligned. A custom code wins over a built-in kind of the same id; it must already
      // have been read, which holds as the format puts numFmts before cellXfs.
      kinds.push_back(it != custom.end() ? custom_format_kind(it->second) : builtin_format_kind(n));
    }
  }
  return kinds;
}

// "B12" -> (row 11, column 1); none for a malformed reference.
std::optional<std::pair<uint64_t, uint64_t>> parse_cell_reference(std::string_view ref) {
  uint64_t column = 0;
  size_t i = 0;
  for (; i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z')); ++i) {
    // Letters are base-26 digits with A as 1: "AB" is 1 * 26 + 2 = 28, returned as zero-based
    // column 27.
    column = column * 26 + static_cast<uint64_t>((ref[i] | 0x20) - 'a' + 1);
    // Stops a long run of letters before the next multiplication could overflow.
    if (column > (1ull << 40)) return std::nullopt;
  }
  if (i == 0 || i == ref.size()) return std::nullopt;
  const auto row = parse_plus_decimal(ref.substr(i));
  // Row 0 would wrap below zero in the subtraction, and a plus sign before the row, as in "B+12",
  // is refused explicitly. A reference beyond the grid is not refused here.
  if (!row || *row == 0 || ref[i] == '+') return std::nullopt;
  return std::make_pair(*row - 1, column - 1);
}

std::string date_text(double serial, bool date1904) {
  // The whole part counts days and the fraction is the time of day. In the 1900 system 45000.5
  // gives 2023-03-15 12:00:00. The caller keeps the serial finite, non-negative and below 2958466,
  // so the cast cannot overflow.
  double days_part = std::floor(serial);
  int64_t days = static_cast<int64_t>(days_part);
  int64_t ms = static_cast<int64_t>(std::llround((serial - days_part) * 86400000.0));
  // Rounding can reach a full day: 1.999999999999 rounds to 86400000 ms, which has to become
  // midnight of the next day rather than hour 24.
  if (ms >= 86400000) {
    ms -= 86400000;
    ++days;
  }
  int64_t epoch;
  if (date1904) {
    epoch = base::days_from_civil(base::CivilDate{1904, 1, 1});
  } else {
    // Serial 1 is 1900-01-01; from 60 on the spreadsheet counts a 29th of
    // February 1900 that never was.
    epoch = base::days_from_civil(base::CivilDate{1899, 12, 31});
    // Serial 61 becomes 60 days after 1899-12-31, which is 1900-03-01.
    if (days >= 60) --days;
  }
  const base::CivilDate date = base::civil_from_days(epoch + days);
  char buf[64];
  const int64_t seconds = ms / 1000;
  // Midnight prints as a bare date, so a date-time falling exactly on midnight looks the same as a
  // plain date.
  if (ms == 0) {
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(date.year), date.month, date.day);
  } else {
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02lld:%02lld:%02lld", static_cast<long long>(date.year),
                  date.month, date.day, static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  }
  return buf;
}

std::string shortest_plain(double value) {
  // Fixed notation can need about 310 digits for the largest doubles and some 330 characters for
  // the tiniest, so 400 is enough.
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

struct SheetRef {
  std::string name;
  std::string part;
};

// Row and column numbers are zero-based, and cells stay in the order the sheet gives them.
struct SheetRow {
  uint64_t index = 0;
  std::vector<std::pair<uint64_t, std::string>> cells;
};

std::string escape_cell(std::string_view text) {
  std::string out;
  for (char c : text) {
    // A line break would end the table row and a bare pipe would start a new cell.
    if (c == '\n' || c == '\r') {
      out.push_back(' ');
    } else if (c == '|') {
      out.append("\\|");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string render_rows(const std::vector<SheetRow>& rows) {
  std::string body;
  bool header_done = false;
  for (const SheetRow& row : rows) {
    std::vector<std::string> texts;
    uint64_t expected = 0;
    for (const auto& [column, text] : row.cells) {
      // Cells missing between two columns become empty ones: after column 0, column 3 gives a gap
      // of 2. A gap of 65 or more shrinks to a single empty cell, so a far-off column does not
      // flood the row. A column that goes backwards gets no gap.
      uint64_t gap = column >= expected ? column - expected : 0;
      if (gap >= 65) gap = 1;
      texts.insert(texts.end(), gap, std::string());
      texts.push_back(text);
      expected = column + 1;
    }
    bool all_empty = true;
    for (const auto& t : texts) all_empty = all_empty && t.empty();
    // Skipped before the header is chosen, so the header is the first row with any text.
    if (all_empty) continue;
    body.append("| ");
    for (size_t i = 0; i < texts.size(); ++i) {
      if (i > 0) body.append(" | ");
      body.append(escape_cell(texts[i]));
    }
    body.append(" |\n");
    if (!header_done) {
      body.append("| ");
      // The divider has as many columns as the header row; later rows are not padded or cut to
      // that width.
      for (size_t i = 0; i < texts.size(); ++i) body.append(i > 0 ? " | ---" : "---");
      body.append(" |\n");
      header_done = true;
    }
  }
  return body;
}

struct CellFault {};

// Streams one sheet's cells into rows. Gives the reader's description of a
// failure; throws CellFault for a cell reference that fits no grid.
Result<bool, std::string> read_sheet(zip_t* zip, const SheetRef& sheet, const SharedStrings& shared,
                                     const std::vector<DateKind>& styles, bool date1904, std::vector<SheetRow>& rows) {
  auto xml = read_zip_member(zip, sheet.part);
  if (!xml.ok()) return make_err(xml.error().message());
  XmlPullReader reader(*xml);
  uint64_t taken = 0;
  // Positions for rows and cells that carry no "r". After a cell "C5" the next unlabelled cell is
  // column 3, that is D.
  uint64_t next_row = 0;
  uint64_t next_column = 0;
  // The current cell.
  bool in_cell = false;
  std::string type;
  size_t style = 0;
  uint64_t row = 0;
  uint64_t column = 0;
  std::string value;
  bool has_value = false;
  bool in_value = false;
  bool in_inline = false;
  // Turns the collected value into text and stores it. It gives true only when the cap stops it; a
  // stored cell and a skipped one both give nothing.
  auto finish_cell = [&]() -> std::optional<bool> {
    in_cell = false;
    // Cells that carry only formatting have no value and do not count towards the cap.
    if (!has_value) return std::nullopt;
    if (row >= kMaxRows || column >= kMaxColumns) return std::nullopt;
    std::string text;
    if (type == "s") {
      const auto index = parse_plus_decimal(base::trim_unicode_space(value));
      if (!index) return std::nullopt;
      text = std::string(shared.at(*index));
    } else if (type == "str" || type == "inlineStr" || type == "d" || type == "e") {
      text = value;
    } else if (type == "b") {
      text = base::trim_unicode_space(value) == "1" ? "true" : "false";
    } else {
      const std::string_view v = base::trim_unicode_space(value);
      if (v.empty()) return std::nullopt;
      double x = 0;
      const auto r = std::from_chars(v.data(), v.data() + v.size(), x);
      // The whole value must parse as a number; otherwise it is kept as written.
      if (r.ec != std::errc() || r.ptr != v.data() + v.size()) {
        text = std::string(v);
      } else {
        const DateKind kind = style < styles.size() ? styles[style] : DateKind::kNone;
        if (kind == DateKind::kDuration) {
          // A duration stays a number of days, so 36 hours print as "1.5".
          text = shortest_plain(x);
        } else if (kind == DateKind::kDateTime && std::isfinite(x) && x >= 0 && x < 2958466) {
          text = date_text(x, date1904);
        } else {
          text = xlsx_number_text(x);
        }
      }
    }
    // Tested after the skips, so a sheet with exactly kSheetCellCap usable cells is not reported
    // as truncated; one more is needed.
    if (taken >= kSheetCellCap) return true;
    ++taken;
    // Only neighbouring cells of one row are joined. A row number that returns after another row
    // starts a second SheetRow.
    if (!rows.empty() && rows.back().index == row) {
      rows.back().cells.emplace_back(column, std::move(text));
    } else {
      rows.push_back(SheetRow{row, {{column, std::move(text)}}});
    }
    return std::nullopt;
  };
  for (;;) {
    const XmlEvent& e = reader.next();
    if (e.kind == XmlEvent::Kind::kEof) break;
    if (e.kind == XmlEvent::Kind::kError) return make_err(std::string("the sheet is not well-formed XML"));
    const std::string_view local = xml_local_name(e.name);
    if (e.kind == XmlEvent::Kind::kStart || e.kind == XmlEvent::Kind::kEmpty) {
      if (local == "row") {
        if (const auto r = attribute(e, "r")) {
          const auto n = parse_plus_decimal(*r);
          if (!n || *n == 0) throw CellFault{};
          next_row = *n - 1;
        }
        next_column = 0;
        // An empty "row" element brings no end event, so the step to the next row is made here.
        if (e.kind == XmlEvent::Kind::kEmpty) ++next_row;
      } else if (local == "c") {
        in_cell = true;
        type = attribute(e, "t").value_or("n");
        style = static_cast<size_t>(parse_plus_decimal(attribute(e, "s").value_or("0")).value_or(0));
        row = next_row;
        column = next_column;
        if (const auto ref = attribute(e, "r")) {
          const auto parsed = parse_cell_reference(*ref);
          if (!parsed) throw CellFault{};
          row = parsed->first;
          column = parsed->second;
        }
        next_column = column + 1;
        value.clear();
        has_value = false;
        if (e.kind == XmlEvent::Kind::kEmpty) in_cell = false;
      } else if (in_cell && e.kind == XmlEvent::Kind::kStart && (local == "v" || (local == "t" && in_inline))) {
        in_value = true;
        has_value = true;
      } else if (in_cell && e.kind == XmlEvent::Kind::kStart && local == "is") {
        in_inline = true;
      }
    } else if (e.kind == XmlEvent::Kind::kEnd) {
      if (local == "v" || local == "t") {
        in_value = false;
      } else if (local == "is") {
        in_inline = false;
      } else if (local == "c" && in_cell) {
        if (finish_cell()) return true;  // the cap is reached
      } else if (local == "row") {
        ++next_row;
      }
    } else if (in_value && e.kind == XmlEvent::Kind::kText) {
      value.append(e.text);
    } else if (in_value && e.kind == XmlEvent::Kind::kReference) {
      append_entity_reference(e.name, value);
    }
  }
  return false;
}

}  // namespace

std::string xlsx_number_text(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  char buf[400];
  // Whole numbers print without decimals; the bound keeps them where a double still holds every
  // integer exactly.
  if (std::fabs(x) < 1e15 && x == std::trunc(x)) {
    std::snprintf(buf, sizeof buf, "%.0f", x);
    return buf;
  }
  // Ten decimals hide binary noise: 0.1 + 0.2 becomes "0.3000000000" and then "0.3". Stripping
  // zeros stops at the point, so the zeros of a large whole number survive.
  std::snprintf(buf, sizeof buf, "%.10f", x);
  std::string out = buf;
  while (!out.empty() && out.back() == '0') out.pop_back();
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

EngineResult<std::string> xlsx_text(std::string_view bytes) {
  auto opened = zip_archive::open_zip_bytes(bytes);
  if (!opened.ok()) return make_err(document_error(std::string(kInvalid) + opened.error()));
  zip_t* zip = opened->get();

  // The usual location, used when the package relationships are missing or name no workbook.
  std::string workbook_part = "xl/workbook.xml";
  for (const auto& [id, rel] : read_relationships(zip, "_rels/.rels")) {
    if (rel_ends_with(rel.first, "/officeDocument")) workbook_part = resolve_target("", rel.second);
  }
  auto workbook = read_zip_member(zip, workbook_part);
  if (!workbook.ok()) return make_err(document_error(std::string(kInvalid) + workbook.error().message()));
  const std::string folder = folder_of(workbook_part);
  // Relationships lie in a "_rels" folder beside their part: "xl/workbook.xml" has
  // "xl/_rels/workbook.xml.rels".
  const std::string rels_part = folder + "_rels/" + workbook_part.substr(folder.size()) + ".rels";
  const auto rels = read_relationships(zip, rels_part);

  std::vector<SheetRef> sheets;
  bool date1904 = false;
  XmlPullReader reader(*workbook);
  for (;;) {
    const XmlEvent& e = reader.next();
    if (e.kind == XmlEvent::Kind::kEof || e.kind == XmlEvent::Kind::kError) break;
    if (e.kind != XmlEvent::Kind::kStart && e.kind != XmlEvent::Kind::kEmpty) continue;
    const std::string_view local = xml_local_name(e.name);
    if (local == "workbookPr") {
      const auto v = attribute(e, "date1904");
      date1904 = v && (*v == "1" || *v == "true");
    } else if (local == "sheet") {
      const auto name = attribute(e, "name");
      const auto id = attribute(e, "id");
      // A sheet without a name, an id or a matching relationship cannot be located and is left
      // out; the others are still read.
      if (!name || !id) continue;
      const auto rel = rels.find(attribute_text(*id));
      if (rel == rels.end()) continue;
      sheets.push_back(SheetRef{attribute_text(*name), resolve_target(folder, rel->second.second)});
    }
  }
  if (sheets.empty()) {
    return make_err(document_error("no sheets found in .xlsx: not a spreadsheet, or an unsupported .xlsx variant"));
  }
  // Conventional names serve as fallbacks, and a relationship of the right type overrides them.
  std::string shared_part = folder + "sharedStrings.xml";
  std::string styles_part = folder + "styles.xml";
  for (const auto& [id, rel] : rels) {
    if (rel_ends_with(rel.first, "/sharedStrings")) shared_part = resolve_target(folder, rel.second);
    if (rel_ends_with(rel.first, "/styles")) styles_part = resolve_target(folder, rel.second);
  }
  SharedStrings shared;
  TQ_TRY(read_shared_strings(zip, shared_part, shared));
  const std::vector<DateKind> styles = read_styles(zip, styles_part);

  std::string out;
  for (const SheetRef& sheet : sheets) {
    std::vector<SheetRow> rows;
    Result<bool, std::string> capped = false;
    try {
      capped = read_sheet(zip, sheet, shared, styles, date1904, rows);
    } catch (const CellFault&) {
      // The exception ends here and becomes an ordinary error, so callers never see CellFault.
      return make_err(document_error(std::string(kInvalid) + "malformed sheet data (cell reference out of range)"));
    }
    if (!capped.ok()) {
      return make_err(document_error("sheet " + base::debug_quoted(sheet.name) + " unreadable: " + capped.error()));
    }
    std::string body = render_rows(rows);
    if (*capped) body.append("[... sheet truncated after " + std::to_string(kSheetCellCap) + " non-empty cells ...]\n");
    // A sheet without any text gives no heading either, so a workbook of blank sheets yields an
    // empty result and no error.
    if (base::trim_unicode_space(body).empty()) continue;
    std::string heading = sheet.name;
    for (char& c : heading) {
      // A line break in the name would cut the heading in two.
      if (c == '\n' || c == '\r') c = ' ';
    }
    out.append("# Sheet ").append(heading).append("\n\n").append(body).append("\n");
  }
  return out;
}

}  // namespace tq::sources
