/*
 * Gives the hosted-site tools one way to be admitted, to send requests and to read the answers. A
 * tool obtains a LiveSession, which fixes the settings for the rest of the call, sends its
 * requests through it and picks members out of the JSON that comes back.
 */
#include "handlers/live/live_frame.h"

#include "catalogue/live_site_settings.h"
#include "handlers/arg_checks.h"
#include "mcp/live_port.h"

namespace tq::handlers {

using mcp::Json;

std::optional<mcp::RpcError> check_live_write_allowed(const CallContext& call, std::string_view tool) {
  return mcp::check_live_write_allowed(&call.info(), tool);
}

mcp::RpcResult<Json> LiveSession::request(std::string_view method, std::string_view path,
                                          const std::optional<Json>& body) const {
  return with_live_context(live_, settings_, method, path, body);
}

mcp::RpcResult<LiveSession> require_live_enabled(const CallContext& call) {
  const std::shared_ptr<LiveTools>& live = call.services().live;
  // The dereferences below rely on this test.
  if (!live) return make_err(live_tool_error(live::LiveError::unavailable()));
  TQ_ASSIGN_OR_RETURN(mcp::LiveSettings settings, mcp::require_live_enabled(live.get()));
  // The session refers to the service without sharing its ownership, so it must not outlive the
  // call's services; the settings are held by value.
  return LiveSession(*live, live_config_of(settings));
}

mcp::RpcResult<std::string> site_address_name(std::string_view parameter, std::string_view text) {
  return site_url_for(parameter, text, catalogue::kLiveSiteDomain);
}

const Json* json_member(const Json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(name);
  // The pointer leads into value, so it is good only while value lives unchanged; never pass a
  // temporary and keep the result.
  return it == value.end() ? nullptr : &*it;
}

std::optional<uint64_t> whole_number_member(const Json& value, std::string_view name) {
  const Json* m = json_member(value, name);
  if (m == nullptr) return std::nullopt;
  if (m->is_number_unsigned()) return m->get<uint64_t>();
  // A number stored as signed lands here: 7 is accepted, -1 counts as absent. 7.0 is a
  // floating-point value and is absent too.
  if (m->is_number_integer()) {
    const int64_t v = m->get<int64_t>();
    if (v >= 0) return static_cast<uint64_t>(v);
  }
  return std::nullopt;
}

const std::string* text_member(const Json& value, std::string_view name) {
  const Json* m = json_member(value, name);
  return m != nullptr && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

uint64_t array_member_size(const Json& value, std::string_view name) {
  const Json* m = json_member(value, name);
  return m != nullptr && m->is_array() ? m->size() : 0;
}

std::string live_summary_or(const Json& answer, std::string_view fallback) {
  if (const std::string* summary = text_member(answer, "summary")) return *summary;
  return std::string(fallback);
}

Json without_summary(Json answer) {
  // Erasing by key throws on anything but an object, so other answers pass through unchanged.
  if (answer.is_object()) answer.erase("summary");
  return answer;
}

catalogue::LiveCallResult live_call_result(Json data, std::string summary) {
  catalogue::LiveCallResult out;
  out.data = std::move(data);
  out.summary = std::move(summary);
  return out;
}

std::string count_text(uint64_t count, std::string_view singular, std::string_view plural) {
  // Zero takes the plural, as in "0 messages".
  return std::to_string(count) + " " + std::string(count == 1 ? singular : plural);
}

}  // namespace tq::handlers
