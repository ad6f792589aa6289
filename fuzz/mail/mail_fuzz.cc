// mbox archives and MIME messages: the input as a mailbox file read by the
// mail kind (the archive's index of messages, then each message read again
// by its byte range, unquoted, parsed with GMime and rendered), and the same
// bytes as one raw message: rendered, unquoted and keyed directly.
//
// What must hold: besides what every kind must (source_kind_run.h),
// unquoting never makes a message longer and the key of a message is never
// empty.
#include <string>
#include <string_view>

#include "fuzz/common/fuzz_check.h"
#include "fuzz/common/source_kind_run.h"
#include "sources/mail_message_text.h"
#include "sources/mail_parts.h"
#include "sources/mbox_index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  tq::fuzz::read_kind_over("mail", "inbox.mbox", bytes);
  (void)tq::sources::mail_message_text(bytes);
  TQ_FUZZ_CHECK(tq::sources::unquote_mbox_message(bytes).size() <= bytes.size(), "unquoting made a message longer");
  TQ_FUZZ_CHECK(!tq::sources::mail_message_key(bytes.substr(0, tq::sources::kMboxHeaderBlockMaxBytes)).key.empty(),
                "a message has an empty key");
  return 0;
}
