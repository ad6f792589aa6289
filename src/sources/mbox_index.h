// The index of an mbox archive, built in one sequential pass: where each
// message starts, how long it is, a key that names it inside the archive and
// its date. Only each message's header block (at most about 64 KiB) is held
// during the pass; bodies are read later, one message at a time, from their
// byte ranges. A key depends only on the message's own headers (and, for a
// repeated key, its offset), so an unchanged message keeps its key.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"

namespace tq::sources {

inline constexpr size_t kMboxHeaderBlockMaxBytes = 65536;

struct MboxMessageEntry {
  bool has_date = false;      // a Date after 1970-01-01 00:00:00 UTC
  int64_t date_unix_ms = 0;   // meaningful only with has_date
  std::string key;            // unique within one scan
  uint64_t offset = 0;        // of the separator line
  uint64_t length = 0;        // to the next separator line or the end of the file
  bool operator==(const MboxMessageEntry&) const = default;
};

// The messages whose separator lines lie at or after `start_offset`; the
// file's error, and no partial list, on a failure.
IoResult<std::vector<MboxMessageEntry>> scan_mbox_messages(const std::filesystem::path& path, uint64_t start_offset);

// The header block of one message's bytes (its separator line first), cut
// line by line exactly as the scan cuts it, so that a re-read of a message
// computes the key the scan gave it, however long its header lines are.
std::string mbox_header_block(std::string_view message);

struct MailMessageKey {
  std::string key;
  bool has_date = false;
  int64_t date_unix_ms = 0;
};
// The Message-ID made a safe name, else a hash of the date, the first From
// address and the subject.
MailMessageKey mail_message_key(std::string_view header_block);

}  // namespace tq::sources
