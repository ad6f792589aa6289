/*
 * Turns floats and strings into JSON values and text. json_f32 and json_f64 go through the finite
 * helpers first, because JSON has no NaN or infinity, while shortest_double_text writes those as
 * words.
 */
#include "catalogue/json_value.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace tq::catalogue {

float finite_f32(float value) {
  if (std::isnan(value)) return 0.0f;
  if (std::isinf(value))
    return value > 0 ? std::numeric_limits<float>::max() : std::numeric_limits<float>::lowest();
  return value;
}

double finite_f64(double value) {
  if (std::isnan(value)) return 0.0;
  if (std::isinf(value))
    return value > 0 ? std::numeric_limits<double>::max() : std::numeric_limits<double>::lowest();
  return value;
}

Json json_f32(float value) {
  value = finite_f32(value);
  char text[32];
  auto written = std::to_chars(text, text + sizeof text, value);
  double nearest = 0.0;
  std::from_chars(text, written.ptr, nearest);
  return Json(nearest);
}

Json json_f64(double value) { return Json(finite_f64(value)); }

std::string shortest_double_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char text[64];
  auto written = std::to_chars(text, text + sizeof text, value);
  std::string out(text, written.ptr);
  // to_chars gives "5" for 5.0, which becomes "5.0" here; "1e+300" has an e and stays as it is.
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

std::string json_quoted(std::string_view text) {
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
  // throw.
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tq::catalogue
