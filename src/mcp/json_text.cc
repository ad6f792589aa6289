#include "mcp/json_text.h"

namespace tq::mcp {

Result<Json, std::string> parse_json_text(std::string_view text, int max_depth) {
  bool too_deep = false;
  Json::parser_callback_t guard = [&](int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= max_depth) {
      too_deep = true;
    }
    return true;
  };
  Json value;
  try {
    value = Json::parse(text.begin(), text.end(), guard, /*allow_exceptions=*/true,
                        /*ignore_comments=*/false);
  } catch (const Json::exception& e) {
    return make_err(std::string(e.what()));
  }
  if (too_deep) return make_err("JSON nests deeper than " + std::to_string(max_depth) + " levels");
  return value;
}

}  // namespace tq::mcp
