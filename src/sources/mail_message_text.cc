/*
 * Renders one raw mbox message as a Markdown document. mail_message_text undoes the mbox quoting,
 * parses the bytes with GMime, and then writes the subject, the address lines, the date, the body
 * and the attachment names in that order. The part tree is walked once, collecting the body
 * candidates and the attachment names together. The body passes through quote removal, the size
 * cut and heading escaping, in that order. GMime must be initialised before it parses, which
 * mail_message_text sees to itself.
 */
#include "sources/mail_message_text.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

#include "base/text.h"
#include "models/text_pieces.h"
#include "sources/html_text.h"
#include "sources/mail_addresses.h"
#include "sources/mail_parts.h"

namespace tq::sources {

namespace {

// Takes over the one reference the caller holds and drops it at the end of the scope; a null
// pointer is allowed. Copying is disabled because two holders would release the same reference
// twice.
template <typename T>
struct GObjectRef {
  T* ptr = nullptr;
  explicit GObjectRef(T* p) : ptr(p) {}
  GObjectRef(const GObjectRef&) = delete;
  GObjectRef& operator=(const GObjectRef&) = delete;
  ~GObjectRef() {
    if (ptr) g_object_unref(ptr);
  }
};

// Flattens groups in place by recursion: the members are added in order and the group's own name
// is left out. A null list adds nothing.
void collect_addresses(InternetAddressList* list, std::vector<MailAddressItem>& items) {
  if (!list) return;
  const int n = internet_address_list_length(list);
  for (int i = 0; i < n; ++i) {
    InternetAddress* address = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(address)) {
      collect_addresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), items);
      continue;
    }
    MailAddressItem item;
    if (const char* name = internet_address_get_name(address)) item.name = std::string(name);
    if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
      // An empty address is left absent, so that the name is shown alone rather than followed by
      // "<>".
      if (const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address)); addr && *addr) {
        item.address = std::string(addr);
      }
    }
    items.push_back(std::move(item));
  }
}

// An absent body means that no such part was found; an empty string means that one was found
// without text.
struct MessageParts {
  std::optional<std::string> plain;
  std::optional<std::string> html;
  std::vector<std::string> attachments;
};

std::string part_text(GMimePart* part) {
  if (!GMIME_IS_TEXT_PART(part)) return {};
  // GMime returns a newly allocated string, which is copied and then released with g_free.
  char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(part));
  if (!text) return {};
  std::string out(text);
  g_free(text);
  return out;
}

// Walks the tree depth first. The first inline plain part and the first inline HTML part become
// the body candidates; later inline ones are neither body nor attachment. Other leaf parts count
// as attachments, but are listed only when a file name is found.
void collect_parts(GMimeObject* object, MessageParts& parts) {
  if (!object) return;
  if (GMIME_IS_MULTIPART(object)) {
    GMimeMultipart* multipart = GMIME_MULTIPART(object);
    const int n = g_mime_multipart_get_count(multipart);
    for (int i = 0; i < n; ++i) collect_parts(g_mime_multipart_get_part(multipart, i), parts);
    return;
  }
  // The walk does not go into an attached message, so its text cannot be taken for the body of the
  // outer one.
  if (GMIME_IS_MESSAGE_PART(object)) {
    // An attached message counts as one attachment.
    if (std::optional<std::string> name = attachment_file_name(object)) parts.attachments.push_back(std::move(*name));
    return;
  }
  if (!GMIME_IS_PART(object)) return;
  GMimePart* part = GMIME_PART(object);
  GMimeContentType* type = g_mime_object_get_content_type(object);
  const bool attachment = g_mime_part_is_attachment(part);
  if (!attachment && type && g_mime_content_type_is_type(type, "text", "plain") && !parts.plain) {
    parts.plain = part_text(part);
    return;
  }
  if (!attachment && type && g_mime_content_type_is_type(type, "text", "html") && !parts.html) {
    parts.html = part_text(part);
    return;
  }
  const bool body_text = type && (g_mime_content_type_is_type(type, "text", "plain") || g_mime_content_type_is_type(type, "text", "html"));
  if (attachment || !body_text) {
    if (std::optional<std::string> name = attachment_file_name(object)) parts.attachments.push_back(std::move(*name));
  }
}

std::string utc_minutes(int64_t unix_seconds) {
  GDateTime* utc = g_date_time_new_from_unix_utc(unix_seconds);
  // GLib returns null for a time outside the range it supports; the result is then empty.
  if (!utc) return {};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d UTC", g_date_time_get_year(utc), g_date_time_get_month(utc),
                g_date_time_get_day_of_month(utc), g_date_time_get_hour(utc), g_date_time_get_minute(utc));
  g_date_time_unref(utc);
  return buf;
}

}  // namespace

void ensure_gmime_initialized() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

std::string format_address_list(InternetAddressList* list) {
  std::vector<MailAddressItem> items;
  collect_addresses(list, items);
  std::string out;
  for (const std::string& text : mail_address_texts(items)) {
    if (!out.empty()) out.append(", ");
    out.append(text);
  }
  return out;
}

// Keeps whole lines up to the first quote mark: "Yes.\nOn Monday Ann wrote:\n> Hi" gives "Yes.".
// Blanks before the mark are ignored. When the quote comes first nothing would be left, so the
// whole body is returned.
std::string strip_quoted_reply(std::string_view body) {
  std::string kept;
  bool first = true;
  size_t start = 0;
  // The bound includes size() so that the empty line after a final line break is also seen; "a\n"
  // thus keeps its break.
  while (start <= body.size()) {
    const size_t lf = body.find('\n', start);
    std::string_view line = body.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view rest = base::trim_leading_unicode_space(line);
    const std::string_view tail_trimmed = base::trim_trailing_unicode_space(rest);
    if (rest.starts_with('>') ||
        (rest.starts_with("On ") && tail_trimmed.size() >= 6 && tail_trimmed.ends_with("wrote:"))) {
      break;
    }
    if (!first) kept.push_back('\n');
    first = false;
    kept.append(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  if (base::trim_unicode_space(kept).empty()) return std::string(body);
  return kept;
}

std::optional<std::string> mail_message_text(std::string_view raw_message) {
  ensure_gmime_initialized();
  const std::string prepared = unquote_mbox_message(raw_message);
  GObjectRef<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(prepared.data(), prepared.size()));
  GObjectRef<GMimeParser> parser(g_mime_parser_new_with_stream(stream.ptr));
  g_mime_parser_set_format(parser.ptr, GMIME_FORMAT_MESSAGE);
  GObjectRef<GMimeMessage> message(g_mime_parser_construct_message(parser.ptr, nullptr));
  if (!message.ptr) return std::nullopt;

  std::string subject;
  if (const char* s = g_mime_message_get_subject(message.ptr)) subject = s;
  // A line break inside the subject would end the heading early and turn the rest into body text.
  for (char& c : subject)
    if (c == '\n' || c == '\r') c = ' ';
  std::string_view trimmed_subject = base::trim_unicode_space(subject);
  std::string text = "# " + std::string(trimmed_subject.empty() ? "(no subject)" : trimmed_subject) + "\n\n";

  struct Header {
    const char* label;
    InternetAddressList* list;
  };
  // The address lists belong to the message, so they are not released here and must not be used
  // after it.
  const Header headers[] = {
      {"From: ", g_mime_message_get_from(message.ptr)},
      {"To: ", g_mime_message_get_addresses(message.ptr, GMIME_ADDRESS_TYPE_TO)},
      {"Cc: ", g_mime_message_get_addresses(message.ptr, GMIME_ADDRESS_TYPE_CC)},
  };
  for (const Header& header : headers) {
    const std::string line = format_address_list(header.list);
    if (!line.empty()) text += header.label + line + "\n";
  }
  if (GDateTime* date = g_mime_message_get_date(message.ptr)) {
    const int64_t seconds = g_date_time_to_unix(date);
    if (seconds > 0) text += "Date: " + utc_minutes(seconds) + "\n";
  }

  MessageParts parts;
  collect_parts(g_mime_message_get_mime_part(message.ptr), parts);
  std::string body;
  // A plain part wins over HTML whenever it is present, even if its text is empty.
  if (parts.plain) {
    body = std::move(*parts.plain);
  } else if (parts.html) {
    body = html_to_text(*parts.html);
  }
  body.erase(std::remove(body.begin(), body.end(), '\r'), body.end());
  std::string stripped = strip_quoted_reply(base::trim_unicode_space(body));
  std::string_view cut = stripped;
  // The cut must not split a UTF-8 character. If the byte at the limit is the second of a
  // three-byte character, `end` steps back by one and the whole character is left out.
  if (cut.size() > kMailBodyMaxBytes) {
    size_t end = kMailBodyMaxBytes;
    while (end > 0 && (static_cast<unsigned char>(cut[end]) & 0xC0) == 0x80) --end;
    cut = cut.substr(0, end);
  }
  // Trimmed again, because removing the quote or cutting at the limit can leave white space at the
  // end.
  const std::string_view cut_trimmed = base::trim_unicode_space(cut);
  if (!cut_trimmed.empty()) text += "\n" + models::escape_heading_marks(cut_trimmed) + "\n";
  if (!parts.attachments.empty()) {
    text += "\nAttachments: ";
    for (size_t i = 0; i < parts.attachments.size(); ++i) {
      if (i) text += ", ";
      text += parts.attachments[i];
    }
    text += "\n";
  }
  return text;
}

}  // namespace tq::sources
