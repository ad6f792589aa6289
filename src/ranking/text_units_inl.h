// The character walk behind text_units.h.
#pragma once

#include "fts/utf8.h"

namespace tq::ranking {

template <typename Visit>
void for_each_char(std::string_view text, Visit&& visit) {
  for (size_t pos = 0; pos < text.size();) {
    char32_t c = 0;
    const size_t len = fts::decode_utf8_at(text, pos, &c);
    visit(c, pos, len);
    pos += len;
  }
}

}  // namespace tq::ranking
