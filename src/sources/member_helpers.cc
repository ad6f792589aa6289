/*
 * Builds and takes apart the strings that name, locate and tag members, and prepares chat text.
 * Each locator form has a writer and a reader that must stay in step, since the reader has to get
 * back what the writer was given. The member URI is likewise written in one function and cut at
 * its "#" in another. No state is kept between calls, and bad locators give none rather than an
 * error.
 */
#include "sources/member_helpers.h"

#include <algorithm>

#include "base/text.h"
#include "base/unicode_case.h"

namespace tq::sources {

EngineError document_error(std::string message) {
  return EngineError(EngineError::Kind::DocumentExtraction, std::move(message));
}

EngineError file_changed_while_reading_error(const IoError&) {
  return document_error("the file changed while it was being read");
}

EngineError unparsable_message_error() { return document_error("could not parse the message"); }

SourceEntry container_member_uri(std::string_view container, const std::filesystem::path& path, MemberInfo member) {
  SourceEntry entry;
  // The 2 is for "#" and "/".
  entry.source_uri.reserve(container.size() + member.kind.size() + member.member_id.size() + 2);
  entry.source_uri.append(container).append("#").append(member.kind).append("/").append(member.member_id);
  entry.path = path;
  // The move comes last because the URI above is built from the member's own fields.
  entry.member = std::move(member);
  return entry;
}

EngineStatus check_member_size(uint64_t bytes) {
  if (bytes <= kMemberMaxBytes) return {};
  return make_err(document_error("member is " + std::to_string(bytes) + " bytes, over the " +
                                 std::to_string(kMemberMaxBytes) + "-byte member cap; refusing it"));
}

std::string container_cap_message(uint64_t size, uint64_t cap) {
  return "container is " + std::to_string(size) + " bytes, over the " + std::to_string(cap) +
         "-byte container cap; refusing to read it";
}

std::optional<ByteRange> parse_byte_range_locator(std::string_view locator) {
  const size_t colon = locator.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // The first colon splits: "12:34" is offset 12 and length 34. Whether the range lies inside a
  // file is not tested here.
  auto offset = parse_plus_decimal(locator.substr(0, colon));
  auto length = parse_plus_decimal(locator.substr(colon + 1));
  if (!offset || !length) return std::nullopt;
  return ByteRange{*offset, *length};
}

std::string byte_range_locator(uint64_t offset, uint64_t length) {
  return std::to_string(offset) + ":" + std::to_string(length);
}

std::optional<std::pair<std::string, std::string>> split_counted_locator(std::string_view locator) {
  const size_t colon = locator.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto count = parse_plus_decimal(locator.substr(0, colon));
  if (!count) return std::nullopt;
  const std::string_view after = locator.substr(colon + 1);
  // The count is in bytes and alone decides the split, so the first text may hold colons: "3:a:bc"
  // gives "a:b" and "c". A count equal to the size leaves an empty rest.
  if (after.size() < *count) return std::nullopt;
  // Byte n must start a character (or be the end): not a continuation byte.
  if (*count < after.size() && (static_cast<unsigned char>(after[*count]) & 0xC0) == 0x80) return std::nullopt;
  return std::make_pair(std::string(after.substr(0, *count)), std::string(after.substr(*count)));
}

std::string counted_locator(std::string_view first, std::string_view rest) {
  std::string out = std::to_string(first.size());
  out.append(":").append(first).append(rest);
  return out;
}

std::vector<std::string> ingest_item_tags(const SourceEntry& entry, const std::vector<std::string>& further) {
  std::vector<std::string> tags;
  if (entry.member) {
    const MemberInfo& m = *entry.member;
    tags.push_back("sourcekind:" + std::string(m.kind));
    if (m.object_type) {
      tags.push_back("objtype:" + base::full_lowercase(base::trim_unicode_space(*m.object_type)));
    }
    if (m.source_date_ms) tags.push_back("src_date_ms:" + std::to_string(*m.source_date_ms));
  }
  for (const std::string& tag : further) {
    // Searches the growing list, so a tag repeated within further is also added once, and the
    // order of first appearance is kept.
    if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(tag);
  }
  return tags;
}

bool member_container_in(std::string_view member_uri, const std::unordered_set<std::string>& containers) {
  const size_t hash = member_uri.find('#');
  if (hash == std::string_view::npos) return false;
  // The "#" stays in the looked-up text, so the set's entries must end in "#" too; without it
  // nothing would match.
  return containers.count(std::string(member_uri.substr(0, hash + 1))) > 0;
}

std::optional<std::string> chat_role_tag(const std::vector<std::string>& heading_path, std::string_view text) {
  if (heading_path.size() < 2) return std::nullopt;
  bool user = false;
  bool assistant = false;
  auto count = [&](std::string_view label) {
    if (label == "User") user = true;
    if (label == "Assistant") assistant = true;
  };
  count(heading_path[1]);
  // Only a first block ended by an empty line can be a speaker label, and it must match exactly.
  // Under the heading "User", a text starting "Assistant\n\n" gives role:mixed.
  if (const size_t blank = text.find("\n\n"); blank != std::string_view::npos) count(text.substr(0, blank));
  if (user && assistant) return "role:mixed";
  if (user) return "role:user";
  if (assistant) return "role:assistant";
  return std::nullopt;
}

std::vector<std::string> chat_chunk_tags(const std::vector<std::string>& heading_path, std::string_view text) {
  if (auto tag = chat_role_tag(heading_path, text)) return {*tag};
  return {};
}

std::string escape_headings_outside_fences(std::string_view text) {
  std::vector<std::string_view> lines;
  // A final line feed adds no empty last line, so "a\n" comes out as "a". A "\r" is removed only
  // before a line feed.
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  std::string out;
  out.reserve(text.size() + 16);
  char fence_char = 0;
  size_t fence_count = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    std::string_view line = lines[i];
    const std::string_view t = base::trim_unicode_space(line);
    if (!t.empty() && (t.front() == '`' || t.front() == '~')) {
      const char c = t.front();
      // find_first_not_of gives npos when the whole line is fence marks; the minimum turns that
      // into the line's length.
      const size_t run = std::min(t.find_first_not_of(c), t.size());
      if (run >= 3) {
        if (fence_char == 0) {
          fence_char = c;
          fence_count = run;
        } else if (c == fence_char && run >= fence_count) {
          fence_char = 0;
          fence_count = 0;
        }
        out.append(line);
        continue;
      }
    }
    const std::string_view rest = base::trim_leading_unicode_space(line);
    if (fence_char == 0 && !rest.empty() && rest.front() == '#') {
      // The backslash goes between the indentation and the mark: "  # a" becomes "  \# a".
      out.append(line.substr(0, line.size() - rest.size())).append("\\").append(rest);
    } else {
      out.append(line);
    }
  }
  // Closes with the opening run's length, so that text put after this message does not fall into
  // its code block.
  if (fence_char != 0) out.append("\n").append(fence_count, fence_char);
  return out;
}

}  // namespace tq::sources
