// One mail message rendered as the small Markdown document that is redacted,
// chunked and stored for it: the subject as a heading, the From, To, Cc and
// Date lines, the body without the quoted reply (at most 1 MiB, heading
// marks escaped), and the attachment names. The message is read with GMime;
// of the parsed message only those parts are used. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <gmime/gmime.h>

namespace tq::sources {

inline constexpr size_t kMailBodyMaxBytes = 1048576;

// The raw bytes of one mbox message (from its "From " line to the next);
// none when they do not parse as a message.
std::optional<std::string> mail_message_text(std::string_view raw_message);

// The addresses of one header as one line ("Name <addr>", the address, or
// the name, joined by ", "; group members included); empty for none.
std::string format_address_list(InternetAddressList* list);

// The body cut before its quoted reply (a line starting with ">" or an
// "On ... wrote:" line); unchanged when nothing would remain.
std::string strip_quoted_reply(std::string_view body);

// GMime's process-wide set-up, done once.
void ensure_gmime_initialized();

}  // namespace tq::sources
