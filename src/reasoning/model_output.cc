#include "reasoning/model_output.h"

#include <cstdio>

namespace tq::reasoning {

std::string escape_controls_in_strings(std::string_view output) {
  std::string out;
  out.reserve(output.size());
  bool in_string = false;
  bool escaped = false;
  for (char ch : output) {
    const auto c = static_cast<unsigned char>(ch);
    if (!in_string) {
      if (c == '"') in_string = true;
      out.push_back(ch);
      continue;
    }
    const bool after_backslash = escaped;
    if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '"') {
      in_string = false;
    }
    if (c >= 0x20) {
      out.push_back(ch);
      continue;
    }
    // A control character ends a pending escape as the escaped character,
    // which JSON cannot take raw either; written out, it keeps its meaning.
    switch (c) {
      case '\n': out.append(after_backslash ? "n" : "\\n"); break;
      case '\t': out.append(after_backslash ? "t" : "\\t"); break;
      case '\r': out.append(after_backslash ? "r" : "\\r"); break;
      case '\b': out.append(after_backslash ? "b" : "\\b"); break;
      case '\f': out.append(after_backslash ? "f" : "\\f"); break;
      default: {
        char buf[8];
        std::snprintf(buf, sizeof buf, after_backslash ? "u%04x" : "\\u%04x", c);
        out.append(buf);
      }
    }
  }
  return out;
}

}  // namespace tq::reasoning
