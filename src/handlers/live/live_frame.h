// What the hosted-site tools share: the admission steps every one of them
// runs in the same order (the relay's read-only refusal, then the tool's own
// argument checks, then Live turned on), the site address-name rule, the
// request runner bound to one call's settings, and the readers of the
// service's answers (a member read as a whole number or as text is taken
// only in that form; anything else counts as absent, never as an error).
// The handlers keep nothing between calls. Pure, except for the requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "catalogue/live_records.h"
#include "handlers/call_context.h"
#include "handlers/live/live_service.h"
#include "live/live_settings.h"
#include "mcp/rpc.h"

namespace tq::handlers {

// The account web site, where domains are bought; a setting of the
// deployment, like the site domain.
inline constexpr std::string_view kLiveAccountSiteHost = "tavelquorn.com";

// -32600 live_read_only for a relayed call under a read-only scope (every
// hosted-site and storage tool, the ones that only read included).
std::optional<mcp::RpcError> check_live_write_allowed(const CallContext& call, std::string_view tool);

// Live for one call: the service and the settings it was turned on with.
class LiveSession {
 public:
  LiveSession(const LiveTools& live, live::LiveConfig settings) : live_(live), settings_(std::move(settings)) {}
  const LiveTools& live() const { return live_; }
  const live::LiveConfig& settings() const { return settings_; }
  // One request of the call (see with_live_context).
  mcp::RpcResult<mcp::Json> request(std::string_view method, std::string_view path,
                                    const std::optional<mcp::Json>& body = std::nullopt) const;

 private:
  const LiveTools& live_;
  live::LiveConfig settings_;
};

// The settings read afresh; -32600 live_not_enabled when Live is off, and
// live_unavailable for a daemon without the Live service.
mcp::RpcResult<LiveSession> require_live_enabled(const CallContext& call);

// A site's address name from a name or a whole address: trimmed, leading
// "https://" and trailing "/" and ".<site domain>" removed, lower-cased; 1
// to 63 of a-z, 0-9 and "-"; else invalid_params "<parameter> must be a
// site's address name, like maple-kitchen (see live_sites)".
mcp::RpcResult<std::string> site_address_name(std::string_view parameter, std::string_view text);

// Readers of an answer's members.
const mcp::Json* json_member(const mcp::Json& value, std::string_view name);
std::optional<uint64_t> whole_number_member(const mcp::Json& value, std::string_view name);
const std::string* text_member(const mcp::Json& value, std::string_view name);
// The elements of an array member; 0 when missing or not an array.
uint64_t array_member_size(const mcp::Json& value, std::string_view name);

// The answer's "summary" when it is text (an empty one included), else the
// fallback.
std::string live_summary_or(const mcp::Json& answer, std::string_view fallback);
// The answer without its "summary" member when it is an object.
mcp::Json without_summary(mcp::Json answer);

catalogue::LiveCallResult live_call_result(mcp::Json data, std::string summary);

// "1 <singular>" or "<n> <plural>".
std::string count_text(uint64_t count, std::string_view singular, std::string_view plural);

}  // namespace tq::handlers
