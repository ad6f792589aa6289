// The strict JSON reader on the bodies the model worker sends the daemon:
// the hello, the header of a reply frame (split from its payload at the
// first line feed) and the fault envelope, all over the same bytes. The
// frames around them and the vector payload are the worker_frames targets'.
//
// What must hold: whatever a reader accepts is standard JSON syntax; a record that
// reads comes back the same through the worker's own writer; the header and
// payload of a reply are split at the first line feed and nothing is lost.
#include <cmath>
#include <string>
#include <string_view>

#include "fuzz/common/fuzz_check.h"
#include "fuzz/common/json_syntax.h"
#include "records/worker_records.h"

namespace {

using namespace tq::records;

bool all_finite(const ResponseHeader& header) {
  const auto* scores = std::get_if<WorkerReply::Scores>(&header.reply.value);
  if (scores == nullptr) return true;
  for (float v : scores->values)
    if (!std::isfinite(v)) return false;
  return true;
}

// The strict reader checks the UTF-8, the surrogate pairs and the range of
// what it reads but skips unknown fields' values for syntax only, as the
// worker's own reader does: so what it accepts is held to the grammar alone.
void check_standard(std::string_view text) {
  TQ_FUZZ_CHECK(tq::fuzz::JsonSyntax::accepts(text), "the strict reader accepted text that is not JSON");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  if (auto hello = read_hello(body); hello.ok()) {
    check_standard(body);
    auto again = read_hello(write_worker_hello(*hello));
    TQ_FUZZ_CHECK(again.ok() && *again == *hello, "a hello changed through the worker's writer");
  }

  const ReplyFrameParts parts = split_reply_body(body);
  TQ_FUZZ_CHECK(parts.header.find('\n') == std::string_view::npos, "a reply header holds a line feed");
  TQ_FUZZ_CHECK(parts.header.size() + parts.payload.size() + (parts.header.size() < body.size() ? 1 : 0) == body.size(),
                "splitting a reply body lost bytes");
  if (auto header = read_reply_header(parts.header); header.ok()) {
    check_standard(parts.header);
    if (all_finite(*header)) {
      const std::string written = write_worker_reply(*header, parts.payload);
      const ReplyFrameParts back = split_reply_body(written);
      auto again = read_reply_header(back.header);
      TQ_FUZZ_CHECK(again.ok() && *again == *header, "a reply header changed through the worker's writer");
      TQ_FUZZ_CHECK(back.payload == parts.payload, "a reply payload changed through the worker's writer");
    }
  }

  if (auto fault = read_fault(body); fault.ok()) {
    check_standard(body);
    auto again = read_fault(write_worker_fault(*fault));
    TQ_FUZZ_CHECK(again.ok() && *again == *fault, "a fault changed through the worker's writer");
  }
  return 0;
}
