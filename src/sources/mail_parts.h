// The two pieces of mail handling that the mailbox reader and the message
// renderer share: undoing mbox quoting of one stored message before it is
// parsed, and the file name of one MIME part. Pure; GMime parts are only read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <gmime/gmime.h>

namespace tq::sources {

// The message as the MIME parser reads it: a first "From " separator line
// (with a time of day from its sixth character on) dropped, and every line
// that starts with one or more ">" before "From " losing its first ">".
std::string unquote_mbox_message(std::string_view message);

// Whether a line (without its line end) carries a time of day, two digits,
// ":" and two digits, starting at or after its sixth byte.
bool has_separator_time(std::string_view line);

// The part's Content-Disposition "filename", else its Content-Type "name",
// else none.
std::optional<std::string> attachment_file_name(GMimeObject* part);

}  // namespace tq::sources
