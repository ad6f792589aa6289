/*
 * Puts a split memory's text back together from its parts; no parts give an empty string.
 */
#include "ranking/memory_object.h"

namespace tq::ranking {

std::string join_text_parts(const MemoryGroupView& view) {
  std::string out;
  for (size_t i = 0; i < view.parts.size(); ++i) {
    if (i > 0 && !view.parts[i].glued.value_or(false)) out.push_back(' ');
    out += view.parts[i].text;
  }
  return out;
}

}  // namespace tq::ranking
