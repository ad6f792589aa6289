#include "mcp/repeated_key.h"

#include <string>
#include <utility>

#include "mcp/json_text.h"
#include "mcp/tool_error.h"

namespace tq::mcp {
namespace {

using records::json::RepeatedKey;

bool in_params(const RepeatedKey& repeat) {
  return repeat.path.empty() ? repeat.key == "params" : repeat.path.front() == "params";
}

// "`text` is given twice in params.arguments (duplicate field `text` at
// line 1 column 95)"
std::string where_text(const RepeatedKey& repeat) {
  std::string where = "`" + repeat.key + "` is given twice";
  for (size_t i = 0; i < repeat.path.size(); ++i) where += (i == 0 ? " in " : ".") + repeat.path[i];
  return where + " (" + repeat.refusal.to_string() + ")";
}

}  // namespace

std::optional<RepeatedKeyRefusal> refuse_repeated_key(std::string_view line) {
  auto read = parse_json_text_noting_repeats(line);
  if (!read.ok() || read->repeats.empty() || !read->value.is_object()) return std::nullopt;
  for (const RepeatedKey& repeat : read->repeats) {
    // Two ids: no answer could name the request.
    if (repeat.path.empty() && repeat.key == "id") return std::nullopt;
  }
  const Json& message = read->value;
  const auto id = message.find("id");
  const auto method = message.find("method");
  if (id == message.end() || !is_request_id(*id) || method == message.end() || !method->is_string()) {
    return std::nullopt;
  }
  const RepeatedKey& first = read->repeats.front();
  constexpr const char* kNext = "; next: resend the request with each key given once.";
  if (in_params(first)) return RepeatedKeyRefusal{*id, invalid_params_error("Invalid params: " + where_text(first) + kNext)};
  return RepeatedKeyRefusal{*id, rpc_error(kInvalidRequest, "Invalid Request: " + where_text(first) + kNext)};
}

}  // namespace tq::mcp
