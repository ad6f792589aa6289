// What every source kind reader shares about members: the member URI, the
// two locator forms (byte range, counted), the member size cap and the
// shared container cap message, the tags of an imported member, the speaker
// role tag of chat chunks, and the heading escape of chat message text.
// Pure functions over values the caller owns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "sources/source_records.h"
#include "base/engine_error.h"
#include "base/text.h"

namespace tq::sources {

using base::parse_plus_decimal;

// A DocumentExtraction error with the message.
EngineError document_error(std::string message);
// "the file changed while it was being read"; the I/O error is dropped.
EngineError file_changed_while_reading_error(const IoError& error);
// "could not parse the message".
EngineError unparsable_message_error();

// The finished entry of a member: source URI = container, "#", the member's
// kind, "/", its member id.
SourceEntry container_member_uri(std::string_view container, const std::filesystem::path& path, MemberInfo member);

// Succeeds up to kMemberMaxBytes; otherwise "member is {} bytes, over the
// {}-byte member cap; refusing it".
EngineStatus check_member_size(uint64_t bytes);
// "container is {} bytes, over the {}-byte container cap; refusing to read it".
std::string container_cap_message(uint64_t size, uint64_t cap);

// "offset:length", both parse_plus_decimal; none otherwise.
struct ByteRange {
  uint64_t offset = 0;
  uint64_t length = 0;
};
std::optional<ByteRange> parse_byte_range_locator(std::string_view locator);
std::string byte_range_locator(uint64_t offset, uint64_t length);

// "n:" then a first text of n bytes, then the rest; none when n is not a
// number, the text is shorter than n, or byte n is inside a character.
std::optional<std::pair<std::string, std::string>> split_counted_locator(std::string_view locator);
// The counted form of (first, rest).
std::string counted_locator(std::string_view first, std::string_view rest);

// The member's tags: its kind, object type and date tags, then the given
// tags not already present.
std::vector<std::string> ingest_item_tags(const SourceEntry& entry, const std::vector<std::string>& further);

// Whether the URI holds "#" and the set holds its text up to that first "#"
// (inclusive).
bool member_container_in(std::string_view member_uri, const std::unordered_set<std::string>& containers);

// "role:user", "role:assistant", "role:mixed" or none, from the heading
// path's second entry and a speaker heading at the start of the text.
std::optional<std::string> chat_role_tag(const std::vector<std::string>& heading_path, std::string_view text);
std::vector<std::string> chat_chunk_tags(const std::vector<std::string>& heading_path, std::string_view text);

// Heading marks escaped outside code fences; lines joined with single line
// feeds; an unclosed fence is closed at the end.
std::string escape_headings_outside_fences(std::string_view text);

}  // namespace tq::sources
