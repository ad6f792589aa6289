/*
 * Writes floats as log text in the float's own precision, so that 0.1f reads 0.1 and not the
 * longer digits of its double.
 */
#include "catalogue/debug_text.h"

#include <charconv>
#include <cmath>

namespace tq::catalogue {

std::string debug_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return shortest_double_text(value);
}

std::string debug_f32(float value) {
  // NaN and infinities keep their kind when widened to double.
  if (!std::isfinite(value)) return debug_float(value);
  char text[32];
  auto written = std::to_chars(text, text + sizeof text, value);
  std::string out(text, written.ptr);
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

}  // namespace tq::catalogue
