#include "mcp/repeated_key.h"

#include <string>
#include <utility>

#include "mcp/json_text.h"
#include "mcp/tool_error.h"

namespace tq::mcp {
namespace {

using records::json::key_for_message;
using records::json::RepeatedKey;

// How much of the path to a repeated key the message shows: the steps
// nearest the request, which say where it stands, up to this many bytes.
constexpr size_t kPathShownBytes = 256;

bool in_params(const RepeatedKey& repeat) {
  return repeat.path.empty() ? repeat.key == "params" : repeat.path.front() == "params";
}

std::string path_text(const std::vector<std::string>& path) {
  std::string text;
  for (const std::string& step : path) {
    if (text.size() >= kPathShownBytes) return text + ".…";
    text += (text.empty() ? "" : ".") + key_for_message(step);
  }
  return text;
}

// "`text` is given twice in params.arguments (duplicate field `text` at
// line 1 column 95)"
std::string where_text(const RepeatedKey& repeat) {
  std::string where = "`" + key_for_message(repeat.key) + "` is given twice";
  if (!repeat.path.empty()) where += " in " + path_text(repeat.path);
  return where + " (" + repeat.refusal.to_string() + ")";
}

}  // namespace

std::optional<RepeatedKeyRefusal> refuse_repeated_key(std::string_view line) {
  auto read = parse_json_text_noting_repeats(line);
  if (!read.ok() || !read->first_repeat || !read->value.is_object()) return std::nullopt;
  // Two ids: no answer could name the request.
  if (read->repeated_at_top.contains("id")) return std::nullopt;
  const Json& message = read->value;
  const auto id = message.find("id");
  const auto method = message.find("method");
  if (id == message.end() || !is_request_id(*id) || method == message.end() || !method->is_string()) {
    return std::nullopt;
  }
  const RepeatedKey& first = *read->first_repeat;
  constexpr const char* kNext = "; next: resend the request with each key given once.";
  if (in_params(first)) return RepeatedKeyRefusal{*id, invalid_params_error("Invalid params: " + where_text(first) + kNext)};
  return RepeatedKeyRefusal{*id, rpc_error(kInvalidRequest, "Invalid Request: " + where_text(first) + kNext)};
}

Json answer_unreadable_line(std::string_view line, std::string_view refusal) {
  if (std::optional<RepeatedKeyRefusal> refused = refuse_repeated_key(line)) {
    return rpc_response(refused->id, make_err(std::move(refused->error)));
  }
  return rpc_response(nullptr, make_err(rpc_error(kParseError, "Parse error: " + std::string(refusal))));
}

}  // namespace tq::mcp
