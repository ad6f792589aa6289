// libFuzzer entry: the first byte picks a reader, the rest is its input. A
// crash, a hang or a sanitizer report is a finding; errors are answers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "sources/bookmark_stores.h"
#include "sources/claude_export.h"
#include "sources/export_time.h"
#include "sources/html_text.h"
#include "sources/ical_properties.h"
#include "sources/ical_text.h"
#include "sources/office_text.h"
#include "sources/xlsx_text.h"
#include "sources/xml_pull.h"

using namespace tq::sources;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // With no bytes there is no selector to read, and size - 1 below would wrap to a huge length.
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The remainder keeps every selector in range: 4 picks case 4, and so does 13, since 13 % 9 is
  // 4. A new reader needs both a case and a larger divisor, which changes what existing corpus
  // files select.
  switch (data[0] % 9) {
    case 0:
      (void)html_to_text(input);
      break;
    case 1: {
      XmlPullReader reader(input);
      // The bound ends the loop even if the reader gives neither an end nor an error event.
      for (int i = 0; i < 1000000; ++i) {
        const XmlEvent& e = reader.next();
        if (e.kind == XmlEvent::Kind::kEof || e.kind == XmlEvent::Kind::kError) break;
      }
      break;
    }
    case 2: {
      const auto properties = unfold_ical_lines(input);
      (void)contact_text(properties);
      (void)event_text(properties);
      break;
    }
    case 3:
      (void)parse_export_timestamp(input);
      (void)parse_ical_datetime(input);
      break;
    case 4:
      (void)chrome_bookmark_roots(input);
      break;
    case 5: {
      size_t at = 0;
      // Hands the input out in pieces, as a stream would: ten bytes with a capacity of 4 come as
      // 4, 4, 2 and then 0. Since n is capped by what is left, at never passes the end.
      ByteSource source = [&](char* buffer, size_t capacity) -> tq::Result<size_t, std::string> {
        const size_t n = std::min(capacity, input.size() - at);
        std::memcpy(buffer, input.data() + at, n);
        at += n;
        return n;
      };
      (void)spool_conversation_array(source, 1 << 24);
      break;
    }
    case 6:
      (void)docx_text(input);
      break;
    case 7:
      (void)pptx_text(input);
      break;
    case 8:
      (void)xlsx_text(input);
      break;
  }
  return 0;
}
