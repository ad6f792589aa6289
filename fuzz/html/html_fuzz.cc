// HTML reduced to text (the reader of .html and .htm files).
//
// What must hold: the text is one line of words, valid UTF-8, with no white
// space at either end and never two white-space characters in a row.
#include <string>
#include <string_view>

#include "base/text.h"
#include "fuzz/common/fuzz_check.h"
#include "sources/html_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view html(reinterpret_cast<const char*>(data), size);
  const std::string text = tq::sources::html_to_text(html);
  bool last_space = true;
  for (size_t pos = 0; pos < text.size();) {
    char32_t c = 0;
    const size_t len = tq::base::decode_utf8_at(text, pos, c);
    TQ_FUZZ_CHECK(len > 0, "the text is not valid UTF-8");
    const bool space = tq::base::is_unicode_white_space(c);
    TQ_FUZZ_CHECK(!(space && last_space), "white space at the start or twice in a row");
    TQ_FUZZ_CHECK(!space || c == ' ', "white space other than a blank was kept");
    last_space = space;
    pos += len;
  }
  TQ_FUZZ_CHECK(text.empty() || !last_space, "white space at the end");
  return 0;
}
