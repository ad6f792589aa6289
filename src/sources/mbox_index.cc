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

struct OpenMessage {
  uint64_t offset = 0;
  std::string header;
  bool in_header = true;
};

bool is_separator(std::string_view content, bool previous_empty) {
  return previous_empty && content.size() >= 10 && content.starts_with("From ") && has_separator_time(content);
}

// The first From address of a parsed message, without its display name.
std::string first_from_address(GMimeMessage* message) {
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

MailMessageKey mail_message_key(std::string_view header_block) {
  ensure_gmime_initialized();
  MailMessageKey result;
  std::string message_id;
  std::string from;
  std::string subject;
  std::optional<int64_t> date;
  std::string bytes(header_block);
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
  // A line is kept up to this many bytes: enough for every test on it and
  // for a header line, without holding a huge body line in memory.
  constexpr size_t kLineKeep = 2 * kMboxHeaderBlockMaxBytes;
  std::string line;
  uint64_t line_bytes = 0;
  uint64_t line_offset = start_offset;
  uint64_t position = start_offset;
  bool previous_empty = true;
  const auto take_line = [&] {
    std::string_view content = line;
    if (line_bytes == line.size()) {
      if (content.ends_with('\n')) content.remove_suffix(1);
      if (content.ends_with('\r')) content.remove_suffix(1);
    }
    if (is_separator(content, previous_empty)) {
      messages.push_back(OpenMessage{line_offset, {}, true});
    } else if (!messages.empty() && messages.back().in_header) {
      if (content.empty()) {
        messages.back().in_header = false;
      } else if (messages.back().header.size() < kMboxHeaderBlockMaxBytes) {
        messages.back().header.append(line);
      }
    }
    previous_empty = content.empty();
    line_offset = position;
    line.clear();
    line_bytes = 0;
  };
  char buffer[kReadBuffer];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_err(IoError::from_os(errno, path.string()));
    }
    if (n == 0) break;
    std::string_view chunk(buffer, static_cast<size_t>(n));
    while (!chunk.empty()) {
      const size_t lf = chunk.find('\n');
      const size_t take = lf == std::string_view::npos ? chunk.size() : lf + 1;
      if (line.size() < kLineKeep) line.append(chunk.substr(0, std::min(take, kLineKeep - line.size())));
      line_bytes += take;
      position += take;
      chunk.remove_prefix(take);
      if (lf != std::string_view::npos) take_line();
    }
  }
  if (line_bytes != 0) take_line();

  std::vector<MboxMessageEntry> entries;
  entries.reserve(messages.size());
  std::unordered_set<std::string> taken;
  for (size_t i = 0; i < messages.size(); ++i) {
    const uint64_t end = i + 1 < messages.size() ? messages[i + 1].offset : position;
    MailMessageKey key = mail_message_key(messages[i].header);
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
