/*
 * Splits contact and calendar files into members and later reads a single member back. The split
 * streams each file through a line reader, tracks byte offsets, and turns each closed item into an
 * id plus a byte range stored as its locator. The read goes the other way: it parses the locator,
 * fetches those bytes and derives the id again to compare. Both directions use the same id
 * function, so a change to how ids are made must keep the two in step, including the suffix for
 * duplicates.
 */
#include "sources/ical_kind.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unordered_set>

#include "base/text.h"
#include "sources/ical_text.h"
#include "sources/kind_readers.h"
#include "sources/member_file.h"
#include "sources/member_helpers.h"
#include "sources/member_ids.h"
#include "sources/source_kind.h"
#include "sources/source_listing.h"

namespace tq::sources {

namespace {

// Whether the line (without one LF, then one CR) starts with the marker,
// ASCII case ignored.
bool matches_marker(std::string_view line, std::string_view marker) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Only a prefix is compared, so trailing blanks after the marker do not stop a match.
  return line.size() >= marker.size() && base::equals_ignore_ascii_case(line.substr(0, marker.size()), marker);
}

// Reads a file line by line (each with its LF) through a 64 KiB buffer.
class LineReader {
 public:
  // The descriptor is borrowed: the caller keeps it open and closes it. The view given by next()
  // points into line_ and is valid only until the following call.
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line, or none at the end; the error of a failed read.
  IoResult<std::optional<std::string_view>> next() {
    line_.clear();
    while (true) {
      const size_t lf = buffer_.find('\n', start_);
      if (lf != std::string::npos) {
        line_.append(buffer_, start_, lf + 1 - start_);
        start_ = lf + 1;
        return std::optional<std::string_view>(line_);
      }
      // No LF in what is left, so this piece is saved before the buffer is overwritten; a line
      // longer than the buffer grows here over several reads.
      line_.append(buffer_, start_, std::string::npos);
      buffer_.resize(65536);
      start_ = 0;
      ssize_t got;
      do {
        // A read interrupted by a signal is repeated, not reported as an error.
        got = ::read(fd_, buffer_.data(), buffer_.size());
      } while (got < 0 && errno == EINTR);
      if (got < 0) return make_err(IoError::from_os(errno, "reading a container"));
      buffer_.resize(static_cast<size_t>(got));
      if (got == 0) {
        // A last line without LF is still delivered; the next call then reads zero bytes again
        // with line_ empty and reports the end.
        if (line_.empty()) return std::optional<std::string_view>();
        return std::optional<std::string_view>(line_);
      }
    }
  }

 private:
  int fd_;
  std::string buffer_;
  size_t start_ = 0;
  std::string line_;
};

// One closed item of a file: start and length are in bytes, from the first byte of its begin line
// through the end of its end line, line ending included. The date is set for events only.
struct ItemSpan {
  std::string id;
  uint64_t start = 0;
  uint64_t length = 0;
  std::optional<uint64_t> source_date_ms;
};

// The id (and date) of a closed item's bytes, before the duplicate rule.
ItemSpan identify(const IcalItemFormat& format, std::string_view bytes, bool oversize, uint64_t start) {
  ItemSpan span;
  span.start = start;
  if (oversize) {
    // The bytes of an oversize item were discarded, so its id can rest only on where it starts and
    // changes when the item moves in the file.
    span.id = hash_parts_hex({"oversize", std::to_string(start)});
    return span;
  }
  const std::vector<IcalProperty> properties = unfold_ical_lines(bytes);
  if (format.events) {
    EventIdentity identity = event_member_id(properties);
    span.id = std::move(identity.id);
    span.source_date_ms = identity.source_date_ms;
  } else {
    span.id = contact_member_id(properties);
  }
  return span;
}

std::string raw_value(const std::vector<IcalProperty>& properties, std::string_view name) {
  const IcalProperty* p = first_property(properties, name);
  // A missing property counts as an empty string, so the hashed ids are always built from two
  // parts.
  return p ? p->value : std::string();
}

}  // namespace

const IcalItemFormat& contacts_format() {
  static const IcalItemFormat format{"contacts", "vcf", "contact", "BEGIN:VCARD", "END:VCARD", false};
  return format;
}

const IcalItemFormat& calendar_format() {
  static const IcalItemFormat format{"calendar", "ics", "event", "BEGIN:VEVENT", "END:VEVENT", true};
  return format;
}

// Uses the trimmed UID when it has content, otherwise a hash of the FN and EMAIL values. Cards
// without a UID that agree in both get the same id, which the splitter then tells apart.
std::string contact_member_id(const std::vector<IcalProperty>& properties) {
  if (const IcalProperty* uid = first_property(properties, "UID")) {
    const std::string_view t = base::trim_unicode_space(uid->value);
    if (!t.empty()) return safe_name_component(t);
  }
  return hash_parts_hex({raw_value(properties, "FN"), raw_value(properties, "EMAIL")});
}

EventIdentity event_member_id(const std::vector<IcalProperty>& properties) {
  EventIdentity identity;
  if (const IcalProperty* start = first_property(properties, "DTSTART")) {
    // A start that cannot be parsed leaves the date unset; the event still gets its id.
    if (auto parsed = parse_ical_datetime(start->value)) identity.source_date_ms = parsed->unix_ms;
  }
  if (const IcalProperty* uid = first_property(properties, "UID")) {
    const std::string_view t = base::trim_unicode_space(uid->value);
    if (!t.empty()) {
      std::string text(t);
      // Changed occurrences of a repeating event share its UID, so the occurrence is added: UID
      // "a1" with "20240105T090000" gives "a1_20240105T090000" before the name is made safe.
      if (const IcalProperty* rid = first_property(properties, "RECURRENCE-ID")) {
        text.append("_").append(base::trim_unicode_space(rid->value));
      }
      identity.id = safe_name_component(text);
      return identity;
    }
  }
  identity.id = hash_parts_hex({raw_value(properties, "SUMMARY"), raw_value(properties, "DTSTART")});
  return identity;
}

EngineResult<WalkResult> split_vcard_ical_container(const IcalItemFormat& format, std::string_view root,
                                                    const ScanSettings& settings) {
  const std::string extension(format.extension);
  TQ_ASSIGN_OR_RETURN(SourceListing listing,
                      list_source_files(root, settings, [&](const std::filesystem::path& path) {
                        const std::string ext = path.extension().string();
                        // The extension includes its dot, so a size above 1 means that something
                        // follows it; the dot is cut before comparing.
                        return ext.size() > 1 && base::is_valid_utf8(ext) &&
                               base::equals_ignore_ascii_case(std::string_view(ext).substr(1), extension);
                      }));
  WalkResult result;
  result.complete = listing.complete;
  for (const SourceFileRef& file : listing.files) {
    // Problems with one file are recorded here and the walk goes on; only a failed listing ends
    // the whole call with an error.
    auto unread = [&](std::string reason) {
      result.unread_containers.push_back(UnreadContainer{file.source_uri, std::move(reason)});
    };
    const uint64_t cap = container_max_bytes();
    struct stat st;
    if (::stat(file.path.c_str(), &st) != 0) {
      unread(EngineError::io(IoError::from_os(errno, "reading " + file.path.string())).to_string());
      continue;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // The size is checked before opening, so a file over the cap is neither read nor added to
    // container_bytes.
    if (size > cap) {
      unread(document_error(container_cap_message(size, cap)).to_string());
      continue;
    }
    result.container_bytes += size;
    const int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      unread(EngineError::io(IoError::from_os(errno, "opening " + file.path.string())).to_string());
      continue;
    }
    platform::UniqueFd owned(fd);
    LineReader lines(fd);
    std::vector<ItemSpan> spans;
    // Ids are made unique within one file only; the set starts empty for the next.
    std::unordered_set<std::string> seen;
    uint64_t offset = 0;
    bool inside = false;
    bool oversize = false;
    uint64_t start = 0;
    std::string buffer;
    bool failed = false;
    while (true) {
      auto line = lines.next();
      if (!line.ok()) {
        unread(EngineError::io(line.error()).to_string());
        failed = true;
        break;
      }
      if (!*line) break;
      const std::string_view text = **line;
      const uint64_t line_start = offset;
      // Counts the raw line with its CR and LF, so offsets match file positions. This relies on
      // the reader returning every byte.
      offset += text.size();
      if (!inside) {
        if (matches_marker(text, format.begin)) {
          inside = true;
          oversize = false;
          start = line_start;
          buffer.assign(text);
        }
        // Lines between items, such as the calendar's own header, only advance the offset.
        continue;
      }
      if (!oversize) {
        buffer.append(text);
        if (buffer.size() > kMemberMaxBytes) {
          // The text is released but scanning goes on to the end marker, so the span keeps its
          // true length and the next item is found correctly.
          oversize = true;
          buffer = std::string();
        }
      }
      if (matches_marker(text, format.end)) {
        inside = false;
        ItemSpan span = identify(format, buffer, oversize, start);
        span.length = offset - start;
        if (!seen.insert(span.id).second) {
          // A repeated id gets a suffix hashed from its start offset and the plain id. Both are
          // known again when the member is read, so the suffix can be checked without rescanning
          // the file.
          span.id = span.id + "-" + hash_parts_hex({std::to_string(start), span.id});
          seen.insert(span.id);
        }
        spans.push_back(std::move(span));
      }
    }
    // After a read error the spans found so far are dropped too, so a file that failed midway adds
    // no members.
    if (failed) continue;
    // Items closed before the cut are still listed below; only the unfinished one is left out, and
    // the file is reported.
    if (inside) unread("the file ends inside an item");
    for (ItemSpan& span : spans) {
      MemberInfo info;
      info.source_date_ms = span.source_date_ms;
      info.member_id = std::move(span.id);
      info.locator = byte_range_locator(span.start, span.length);
      info.object_type = std::string(format.object_type);
      info.kind = format.slug;
      SourceEntry entry = container_member_uri(file.source_uri, file.path, std::move(info));
      entry.root = std::filesystem::path(root);
      result.entries.push_back(std::move(entry));
    }
  }
  return result;
}

EngineResult<MemberContent> ical_member_text(const IcalItemFormat& format, const SourceEntry& entry) {
  // An entry without member information takes the same error path as a locator that does not
  // parse.
  const auto range = entry.member ? parse_byte_range_locator(entry.member->locator) : std::nullopt;
  if (!range) return make_err(document_error("bad member locator"));
  // Checked before the read, so a huge length in the locator is refused before those bytes are
  // fetched.
  TQ_TRY(check_member_size(range->length));
  TQ_ASSIGN_OR_RETURN(platform::UniqueFd fd, open_member_file(entry.path, entry.root));
  auto bytes = read_exact_at(fd.get(), range->offset, range->length);
  if (!bytes.ok()) return make_err(file_changed_while_reading_error(bytes.error()));
  // The range must still hold an item whose id is the member's: a file
  // rewritten since the listing would otherwise give another item's text
  // under this id.
  const std::string_view first_line = std::string_view(*bytes).substr(0, bytes->find('\n'));
  bool same = matches_marker(first_line, format.begin);
  // An empty member id skips the id comparison, leaving the begin line as the only check.
  if (same && !entry.member->member_id.empty()) {
    const ItemSpan span = identify(format, *bytes, false, range->offset);
    const std::string& want = entry.member->member_id;
    // Accepts the plain id or the suffixed form a duplicate received. For a second "u1" at byte
    // 500, the suffix is hashed from "500" and "u1", exactly as in the split.
    same = span.id == want || want == span.id + "-" + hash_parts_hex({std::to_string(range->offset), span.id});
  }
  if (!same) return make_err(document_error("the file changed while it was being read"));
  const std::vector<IcalProperty> properties = unfold_ical_lines(*bytes);
  MemberContent content;
  content.text = format.events ? event_text(properties) : contact_text(properties);
  content.raw = content.text;
  return content;
}

EngineResult<WalkResult> contacts_read_members(std::string_view root, const ScanSettings& settings) {
  return split_vcard_ical_container(contacts_format(), root, settings);
}
EngineResult<MemberContent> contacts_read_member(const SourceEntry& entry) {
  return ical_member_text(contacts_format(), entry);
}
EngineResult<WalkResult> calendar_read_members(std::string_view root, const ScanSettings& settings) {
  return split_vcard_ical_container(calendar_format(), root, settings);
}
EngineResult<MemberContent> calendar_read_member(const SourceEntry& entry) {
  return ical_member_text(calendar_format(), entry);
}

}  // namespace tq::sources
