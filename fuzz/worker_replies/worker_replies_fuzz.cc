// The strict JSON reader on the bodies the model worker sends the daemon:
// the hello, the header of a reply frame (split from its payload at the
// first line feed) and the fault envelope, all over the same bytes. The
// frames around them and the vector payload are the worker_frames targets'.
//
// What must hold: whatever a reader accepts is standard JSON syntax; a record that
// reads comes back the same through the worker's own writer; the header and
// payload of a reply are split at the first line feed and nothing is lost.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/common/fuzz_check.h"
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

// The strict reader checks the UTF-8 and the surrogate pairs of the strings
// it reads but skips unknown fields' values for syntax only, as the worker's
// own reader does. So the syntax is checked here on a copy where every byte
// above ASCII, none of which is JSON punctuation, stands in as a letter, and
// every \u escape as \u0041, which leaves no lone surrogate.
void check_standard(std::string_view text) {
  std::string plain(text);
  for (size_t i = 0; i < plain.size(); ++i) {
    if (static_cast<unsigned char>(plain[i]) >= 0x80) {
      plain[i] = 'a';
    } else if (plain[i] == '\\' && i + 1 < plain.size()) {
      if (plain[i + 1] == 'u' && i + 6 <= plain.size() &&
          std::all_of(plain.begin() + i + 2, plain.begin() + i + 6, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
        plain.replace(i + 2, 4, "0041");
        i += 5;
      } else {
        ++i;
      }
    }
  }
  TQ_FUZZ_CHECK(nlohmann::json::accept(plain), "the strict reader accepted text that is not JSON");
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
