/*
 * Turns an mbox file into a list of byte ranges with keys and dates. The file is read in chunks,
 * which LineCutter joins into lines; take_line opens a message at each separator and collects its
 * header lines until the first empty one. Keys and lengths are worked out only after the last
 * read, since a message ends where the next one starts. mbox_header_block runs the same cutter and
 * the same header limit over one message in memory, so both ways must change together or a re-read
 * would compute another key.
 */
#include "sources/mbox_index.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include <gmime/gmime.h>

#include "base/text.h"
#include "sources/mail_message_text.h"
#include "sources/mail_parts.h"
#include "sources/member_ids.h"

namespace tq::sources {

namespace {

constexpr size_t kReadBuffer = 65536;

// A message whose separator has been seen. header leaves out the separator line and stops growing
// once in_header is false, which the first empty line sets.
struct OpenMessage {
  uint64_t offset = 0;
  std::string header;
  bool in_header = true;
};

// One line as the scan sees it: the bytes kept of it, its content for the
// tests (without "\n" and one "\r" before it, when it was kept whole) and
// its full length in the file.
struct CutLine {
  std::string_view kept;
  std::string_view content;
  uint64_t bytes = 0;
};

// Cuts bytes into lines, keeping each up to twice the header block limit:
// enough for every test on a line and for a header line, without holding a
// huge body line in memory. The handler answers whether to go on.
class LineCutter {
 public:
  static constexpr size_t kLineKeep = 2 * kMboxHeaderBlockMaxBytes;

  template <typename OnLine>
  bool feed(std::string_view chunk, OnLine&& on_line) {
    while (!chunk.empty()) {
      const size_t lf = chunk.find('\n');
      const size_t take = lf == std::string_view::npos ? chunk.size() : lf + 1;
      // Only the first kLineKeep bytes of a line are stored, while bytes_ below counts all of
      // them. A line may span several chunks, so both live across calls of feed.
      if (line_.size() < kLineKeep) line_.append(chunk.substr(0, std::min(take, kLineKeep - line_.size())));
      bytes_ += take;
      chunk.remove_prefix(take);
      // When the handler stops, the rest of the chunk is dropped.
      if (lf != std::string_view::npos && !hand_on(on_line)) return false;
    }
    return true;
  }

  // The last line when it has no line feed.
  template <typename OnLine>
  void finish(OnLine&& on_line) {
    if (bytes_ != 0) hand_on(on_line);
  }

 private:
  template <typename OnLine>
  bool hand_on(OnLine&& on_line) {
    std::string_view content = line_;
    // The counts differ when the line was cut. Its stored tail is then not the line's end, so
    // nothing is trimmed from it.
    if (bytes_ == line_.size()) {
      if (content.ends_with('\n')) content.remove_suffix(1);
      if (content.ends_with('\r')) content.remove_suffix(1);
    }
    // Both views point into line_, which is cleared right after, so a handler must copy what it
    // wants to keep.
    const bool go_on = on_line(CutLine{line_, content, bytes_});
    line_.clear();
    bytes_ = 0;
    return go_on;
  }

  std::string line_;
  uint64_t bytes_ = 0;
};

// Appends a header line while the block is under its limit.
void add_header_line(std::string& block, std::string_view kept_line) {
  // The size is tested before the append, so the line that crosses the limit still goes in as kept
  // and the block can end above the limit; later lines are left out.
  if (block.size() < kMboxHeaderBlockMaxBytes) block.append(kept_line);
}

// The empty line before it is what sets a separator apart from body text that happens to start
// with "From ". Ten bytes is the shortest line that can hold a time from the sixth byte on.
bool is_separator(std::string_view content, bool previous_empty) {
  return previous_empty && content.size() >= 10 && content.starts_with("From ") && has_separator_time(content);
}

// The first From address of a parsed message, without its display name.
std::string first_from_address(GMimeMessage* message) {
  // The list belongs to the message, so it is not released here, and the address is copied out
  // before the caller drops the message.
  InternetAddressList* list = g_mime_message_get_from(message);
  if (!list) return {};
  const int n = internet_address_list_length(list);
  for (int i = 0; i < n; ++i) {
    InternetAddress* address = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
      const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
      return addr ? addr : "";
    }
    if (INTERNET_ADDRESS_IS_GROUP(address)) {
      InternetAddressList* members = internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address));
      if (members && internet_address_list_length(members) > 0) {
        InternetAddress* first = internet_address_list_get_address(members, 0);
        if (INTERNET_ADDRESS_IS_MAILBOX(first)) {
          const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(first));
          return addr ? addr : "";
        }
      }
    }
  }
  return {};
}

}  // namespace

std::string mbox_header_block(std::string_view message) {
  std::string block;
  // The first line is taken as the separator without a test and left out, as the scan leaves it
  // out of its header.
  bool separator = true;
  LineCutter lines;
  const auto take_line = [&](const CutLine& line) {
    if (separator) {
      separator = false;
      return true;
    }
    if (line.content.empty()) return false;
    add_header_line(block, line.kept);
    return true;
  };
  // feed answers false once the empty line was met; finish must then not run, and otherwise it
  // hands on a last header line without a line feed.
  if (lines.feed(message, take_line)) lines.finish(take_line);
  return block;
}

MailMessageKey mail_message_key(std::string_view header_block) {
  ensure_gmime_initialized();
  MailMessageKey result;
  std::string message_id;
  std::string from;
  std::string subject;
  std::optional<int64_t> date;
  std::string bytes(header_block);
  // The block was cut before its empty line; this line feed supplies it, so the parser sees the
  // headers end.
  bytes.append("\n");
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
  if (message) {
    if (const char* id = g_mime_object_get_header(GMIME_OBJECT(message), "Message-ID")) message_id = id;
    from = first_from_address(message);
    if (const char* s = g_mime_message_get_subject(message)) subject = s;
    if (GDateTime* d = g_mime_message_get_date(message)) date = g_date_time_to_unix(d);
    g_object_unref(message);
  }
  g_object_unref(parser);
  g_object_unref(stream);

  const std::string_view trimmed_id = base::trim_unicode_space(message_id);
  if (!trimmed_id.empty()) {
    result.key = safe_name_component(trimmed_id);
  } else {
    // A missing date is hashed as "0", so the key is still the same on every run.
    const std::string seconds = std::to_string(date.value_or(0));
    result.key = hash_parts_hex({seconds, from, subject});
  }
  if (date && *date > 0) {
    result.has_date = true;
    result.date_unix_ms = *date * 1000;
  }
  return result;
}

IoResult<std::vector<MboxMessageEntry>> scan_mbox_messages(const std::filesystem::path& path, uint64_t start_offset) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return make_err(IoError::from_os(errno, path.string()));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::lseek(fd, static_cast<off_t>(start_offset), SEEK_SET) < 0) return make_err(IoError::from_os(errno, path.string()));

  std::vector<OpenMessage> messages;
  uint64_t line_offset = start_offset;
  uint64_t position = start_offset;
  // Starts true so that a separator right at start_offset counts, though the line before it is not
  // read.
  bool previous_empty = true;
  const auto take_line = [&](const CutLine& line) {
    if (is_separator(line.content, previous_empty)) {
      messages.push_back(OpenMessage{line_offset, {}, true});
    } else if (!messages.empty() && messages.back().in_header) {
      if (line.content.empty()) {
        messages.back().in_header = false;
      } else {
        add_header_line(messages.back().header, line.kept);
      }
    }
    previous_empty = line.content.empty();
    // Adds the full length, not the kept one, or every offset after a cut line would be too low.
    line_offset += line.bytes;
    return true;
  };
  LineCutter lines;
  char buffer[kReadBuffer];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_err(IoError::from_os(errno, path.string()));
    }
    if (n == 0) break;
    // After the loop this is the offset where reading ended, which closes the last message.
    position += static_cast<uint64_t>(n);
    lines.feed(std::string_view(buffer, static_cast<size_t>(n)), take_line);
  }
  lines.finish(take_line);

  std::vector<MboxMessageEntry> entries;
  entries.reserve(messages.size());
  std::unordered_set<std::string> taken;
  for (size_t i = 0; i < messages.size(); ++i) {
    // With separators at 0 and 500 and reading ended at 1200, the lengths are 500 and 700.
    const uint64_t end = i + 1 < messages.size() ? messages[i + 1].offset : position;
    MailMessageKey key = mail_message_key(messages[i].header);
    // The first message with a key keeps it bare; a later one gets "-" and a hash of its own
    // offset, so the result depends on going through messages in file order.
    if (!taken.insert(key.key).second) {
      key.key += "-" + hash_parts_hex({std::to_string(messages[i].offset)});
      taken.insert(key.key);
    }
    entries.push_back(MboxMessageEntry{key.has_date, key.date_unix_ms, std::move(key.key), messages[i].offset,
                                       end - messages[i].offset});
  }
  return entries;
}

}  // namespace tq::sources
