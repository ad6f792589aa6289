#include "relay/relay_message.h"

#include <algorithm>
#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "mcp/repeated_key.h"
#include "mcp/rpc.h"
#include "records/json/json_number_text.h"
#include "records/json/json_strict_value.h"
#include "records/json/json_writer.h"

namespace tq::relay {
namespace {

using Json = nlohmann::ordered_json;
namespace json = records::json;

constexpr std::string_view kControlMember = "tavelquorn_relay_control";

constexpr std::array<std::string_view, 11> kAllowedMethods = {
    "initialize",     "ping",           "tools/list",
    "tools/call",     "prompts/list",   "prompts/get",
    "resources/list", "resources/read", "resources/templates/list",
    "logging/setLevel", "completion/complete",
};

std::optional<Json> read_message(std::string_view message) {
  if (message.size() > kRelayMessageLimit) return std::nullopt;
  auto value = json::read_json_document(message);
  if (!value.ok()) return std::nullopt;
  return std::move(value).value();
}

// The notifications the daemon takes from a client. A notification has no
// id: one that carries an id would reach the daemon as a request.
constexpr std::array<std::string_view, 2> kAllowedNotifications = {
    "notifications/initialized",
    "notifications/cancelled",
};

bool method_allowed(std::string_view method, bool has_id) {
  if (method.starts_with("notifications/")) {
    return !has_id && std::find(kAllowedNotifications.begin(), kAllowedNotifications.end(), method) !=
                          kAllowedNotifications.end();
  }
  return std::find(kAllowedMethods.begin(), kAllowedMethods.end(), method) != kAllowedMethods.end();
}

// A request's id in the document form, whose numbers are held as their
// text: a string or an integer.
bool is_request_id_as_written(const Json& id) {
  if (id.is_string()) return true;
  const std::optional<std::string_view> text = json::number_text(id);
  return text && text->find_first_of(".eE") == std::string_view::npos;
}

}  // namespace

std::optional<std::string> read_relay_control(std::string_view message) {
  auto value = read_message(message);
  if (!value || !value->is_object()) return std::nullopt;
  auto control = value->find(kControlMember);
  if (control == value->end() || !control->is_string()) return std::nullopt;
  const std::string& kind = control->get_ref<const std::string&>();
  if (kind == "pairing_unavailable") return "unavailable (reconnect for a new one)";
  if (kind == "pairing_code") {
    auto code = value->find("pairing_code");
    if (code == value->end() || !code->is_string()) return "?";
    return code->get<std::string>();
  }
  return std::nullopt;
}

std::optional<std::string> relay_message_allowed(std::string_view message) {
  auto value = read_message(message);
  if (!value || !value->is_object()) return std::nullopt;
  auto method = value->find("method");
  if (method == value->end() || !method->is_string()) return std::nullopt;
  if (!method_allowed(method->get_ref<const std::string&>(), value->contains("id"))) return std::nullopt;
  // Members in the order they arrived, numbers as they were written (an id
  // past 64 bits stays that id), strings with only the escapes JSON needs.
  json::JsonWriter out;
  out.json(*value);
  std::string forwarded = out.take();
  if (forwarded.size() > kRelayMessageLimit) return std::nullopt;
  return forwarded;
}

std::optional<std::string> relay_own_answer(std::string_view message) {
  // The daemon passes over a line of white space alone without a word.
  if (message.size() > kRelayMessageLimit || message.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return std::nullopt;
  }
  auto value = json::read_json_document(message);
  if (!value.ok()) return mcp::to_json_text(mcp::answer_unreadable_line(message, value.error().to_string()));
  // A request of a method the relay may not forward would otherwise wait
  // on an answer that never comes: it gets the daemon's own answer to that
  // method from a remote client.
  if (!value->is_object()) return std::nullopt;
  auto method = value->find("method");
  auto id = value->find("id");
  if (method == value->end() || !method->is_string() || id == value->end() || !is_request_id_as_written(*id)) {
    return std::nullopt;
  }
  const std::string& name = method->get_ref<const std::string&>();
  if (method_allowed(name, true)) return std::nullopt;
  // The id goes back as it was written, as the daemon's answers give it.
  json::JsonWriter out;
  out.json(mcp::rpc_response(*id, make_err(mcp::remote_client_refusal(name))));
  return out.take();
}

}  // namespace tq::relay
