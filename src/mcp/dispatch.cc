/*
 * Answers one MCP request for a connection. The version rules come first, then the admission
 * check, then the choice by method, and last an adjustment of one error code. The peer record on
 * the server carries state between requests: initialize fills it, and later requests read it to
 * decide which protocol rules apply and whether the client may go on. Tool calls and methods not
 * named here are passed on to other modules.
 */
#include "mcp/dispatch.h"

#include <algorithm>
#include <array>

#include "catalogue/catalogue.h"
#include "mcp/admin_gate.h"
#include "mcp/admission.h"
#include "mcp/call_wrapper.h"
#include "mcp/protocol_versions.h"
#include "mcp/relay_grant_cap.h"
#include "mcp/relay_scope.h"
#include "mcp/server_info.h"

namespace tq::mcp {
namespace {

// Listed only when live settings are loaded and the request's scope is not read-only; see
// list_tools.
constexpr std::array<std::string_view, 13> kHostedSiteTools = {
    "launch",          "live_sites",  "live_site_publish", "live_site_preview", "live_site_rollback",
    "live_site_stats", "live_inbox",  "live_site_delete",  "live_domain",       "live_domain_search",
    "storage_list",    "storage_save", "storage_fetch"};
// Standard methods a tools-only server does not offer.
constexpr std::array<std::string_view, 12> kNotOfferedMethods = {
    "logging/setLevel",    "prompts/get",         "resources/read",        "subscriptions/listen",
    "resources/subscribe", "resources/unsubscribe", "tasks/get",           "tasks/update",
    "tasks/cancel",        "skills/list",         "skills/get",            "resources/directory/read"};
// Answered below from the connection's own state alone, with no wait.
constexpr std::array<std::string_view, 6> kAnsweredInPlace = {
    "ping", "server/discover", "completion/complete", "prompts/list", "resources/list", "resources/templates/list"};
// Left out of the list for remote connections.
constexpr std::array<std::string_view, 2> kLocalOnlySecretTools = {"secret_list", "secret_request"};

template <size_t N>
bool in(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Gives an empty name for a malformed descriptor, which is in none of the fixed lists above.
std::string name_of(const Json& descriptor) {
  if (descriptor.is_object()) {
    auto it = descriptor.find("name");
    if (it != descriptor.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

// A version that is present but not a string counts as absent, so the caller reports the field as
// missing or malformed.
std::optional<std::string> meta_version(const Json* meta) {
  if (meta == nullptr || !meta->is_object()) return std::nullopt;
  auto it = meta->find(std::string(kMetaProtocolVersion));
  if (it == meta->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool meta_has_capabilities(const Json* meta) {
  if (meta == nullptr || !meta->is_object()) return false;
  auto it = meta->find(std::string(kMetaClientCapabilities));
  return it != meta->end() && it->is_object();
}

RpcError not_offered(const std::string& method) { return rpc_error(kMethodNotFound, method); }

// Checks the client's name, asks for admission, and only then records the handshake details. A
// request without a usable name returns before the peer record is touched, so the client can send
// a corrected one.
boost::asio::awaitable<DispatchOutcome> initialize(TavelQuornServer& server, const std::optional<Json>& params) {
  DispatchOutcome out;
  // A copy that must live as long as `client_info`, which points into it.
  const Json p = params.value_or(Json::object());
  const Json* client_info = nullptr;
  if (p.is_object()) {
    auto it = p.find("clientInfo");
    if (it != p.end() && it->is_object()) client_info = &*it;
  }
  if (client_info == nullptr || !client_info->contains("name") || !(*client_info)["name"].is_string()) {
    out.answer = make_err(rpc_error(kInvalidParams, "initialize needs clientInfo with the client's name"));
    co_return out;
  }
  std::optional<std::string> requested;
  if (p.contains("protocolVersion") && p["protocolVersion"].is_string()) {
    requested = p["protocolVersion"].get<std::string>();
  }
  const std::string name = (*client_info)["name"].get<std::string>();
  std::optional<std::string> version;
  if (client_info->contains("version") && (*client_info)["version"].is_string()) {
    version = (*client_info)["version"].get<std::string>();
  }

  auto admitted = admit_client(server, name);
  if (!admitted.ok()) {
    // A connection may send initialize more than once; a refusal also withdraws the admission held
    // on the peer record, and the connection is then closed.
    server.peer.revoke_admission();
    out.answer = make_err(std::move(admitted).error());
    out.close_after = true;
    co_return out;
  }
  // Keeps the version as requested, not as negotiated; handle_mcp_request later falls back on it
  // when a request names none.
  server.peer.record_initialize(name, version, requested);
  Json info = server_info();
  info["protocolVersion"] = negotiate_protocol_version(requested);
  out.answer = std::move(info);
  co_return out;
}

}  // namespace

// True for methods whose branch in handle_mcp_request does not wait. A method added to either
// table must keep to that; initialize, tools/list, tools/call and the admin commands give false.
bool answers_in_loop(const std::string& method) {
  return in(kAnsweredInPlace, method) || in(kNotOfferedMethods, method);
}

// Starts from the catalogue, removes what this connection may not see, then adds the live tools.
// It shapes the list only and does not itself refuse calls.
boost::asio::awaitable<Json> list_tools(TavelQuornServer& server, const RequestContext& request) {
  // A grant disconnected on this computer is offered nothing to call.
  if (co_await relay_grant_shut_out(server, grant_id_of_request(server.remote, request.meta)))
    co_return Json{{"tools", Json::array()}};
  std::vector<Json> tools;
  for (const catalogue::CatalogueEntry* entry : catalogue::tools_by_name()) {
    if (server.remote && in(kLocalOnlySecretTools, entry->name)) continue;
    tools.push_back(catalogue::tool_json(*entry));
  }
  auto drop = [&tools](auto&& predicate) {
    tools.erase(std::remove_if(tools.begin(), tools.end(), [&](const Json& d) { return predicate(name_of(d)); }),
                tools.end());
  };

  const std::optional<RelayScope> scope = co_await served_relay_scope(server, request.meta);
  std::optional<LiveSettings> settings;
  // A read-only scope leaves `settings` empty, so the live tools are not fetched further down
  // either.
  if (scope && scope->read_only) {
    drop([&](const std::string& n) { return refuses_tool(*scope, n) || in(kHostedSiteTools, n); });
  } else {
    if (server.live) settings = server.live->load_settings();
    // Without live settings the hosted-site tools have nothing to work with here, so they are not
    // offered.
    if (!settings) drop([&](const std::string& n) { return in(kHostedSiteTools, n); });
  }
  if (settings) {
    const std::vector<Json> live_tools = co_await server.live->tools_list(*settings);
    for (const Json& t : live_tools) {
      // Compared with the catalogue, not with the filtered list: the catalogue's entry wins over a
      // live tool of the same name, and a withheld tool cannot return by this way.
      if (catalogue::find_tool(name_of(t)) == nullptr) tools.push_back(t);
    }
  }
  Json list = Json::array();
  for (Json& t : tools) list.push_back(std::move(t));
  co_return Json{{"tools", std::move(list)}};
}

// The arguments are references and the coroutine can suspend, so the caller must keep them alive
// until it completes.
boost::asio::awaitable<DispatchOutcome> handle_mcp_request(TavelQuornServer& server, const std::string& method,
                                                           const std::optional<Json>& params,
                                                           const RequestContext& request) {
  if (method == "initialize") co_return co_await initialize(server, params);

  DispatchOutcome out;
  // One copy serves all the checks below, so they agree with each other even if the record changes
  // during a wait.
  const PeerRecord::Snapshot peer = server.peer.snapshot();
  const std::optional<std::string> named = meta_version(request.meta);

  // A. version rules.
  if (named && !is_known_protocol_version(*named)) {
    Json data = Json::object();
    data["requested"] = *named;
    data["supported"] = supported_versions_json();
    out.answer = make_err(rpc_error(kUnsupportedProtocolVersion, "Unsupported protocol version", std::move(data)));
    co_return out;
  }
  // These rules need both _meta fields on the request itself. They hold for discovery, before the
  // handshake is done, and whenever the request names a stateless version, even after an older
  // handshake.
  const bool stateless_rules =
      method == "server/discover" || !peer.handshake_done || (named && is_stateless_or_later(*named));
  bool new_form = false;
  if (stateless_rules) {
    std::string missing;
    // Both gaps are gathered into one error: a request without _meta gets the two field names
    // joined by a comma.
    if (!named) missing = std::string(kMetaProtocolVersion);
    if (!meta_has_capabilities(request.meta)) {
      if (!missing.empty()) missing += ", ";
      missing += std::string(kMetaClientCapabilities);
    }
    if (!missing.empty()) {
      out.answer = make_err(rpc_error(kInvalidParams, "request _meta is missing or has malformed required fields: " + missing));
      co_return out;
    }
    new_form = true;
  }
  // The request's own version outranks the one asked for at initialize.
  const std::optional<std::string> version = named ? named : peer.requested_version;
  // After a handshake with an older version, a request naming none is legacy. With a stateless
  // version requested at initialize it is not, although `new_form` is false too.
  const bool legacy = !new_form && (!version || !is_stateless_or_later(*version));

  // Nothing but discovery before this connection's client has been admitted.
  if (method != "server/discover" && !peer.admitted) {
    // Complete _meta fields do not stand in for admission: such a request passes the version rules
    // and still ends here.
    out.answer = make_err(rpc_error(kInvalidRequest, method +
                                                         " is not available before initialize: this connection's "
                                                         "client has not been admitted. next: send initialize first."));
    co_return out;
  }

  // B. methods.
  if (method == "ping") {
    // Ping exists only under the older rules; others get the same answer as for a method that is
    // not offered.
    out.answer = legacy ? RpcResult<Json>(Json::object()) : RpcResult<Json>(make_err(not_offered(method)));
  } else if (method == "server/discover") {
    Json info = server_info();
    Json answer = Json::object();
    answer["supportedVersions"] = supported_versions_json();
    for (auto it = info.begin(); it != info.end(); ++it) answer[it.key()] = it.value();
    out.answer = std::move(answer);
  } else if (method == "completion/complete") {
    out.answer = Json{{"completion", Json{{"values", Json::array()}}}};
  } else if (method == "prompts/list") {
    out.answer = Json{{"prompts", Json::array()}};
  } else if (method == "resources/list") {
    out.answer = Json{{"resources", Json::array()}};
  } else if (method == "resources/templates/list") {
    out.answer = Json{{"resourceTemplates", Json::array()}};
  } else if (in(kNotOfferedMethods, method)) {
    out.answer = make_err(not_offered(method));
  } else if (method == "tools/list") {
    out.answer = co_await list_tools(server, request);
  } else if (method == "tools/call") {
    // A named object of the same type lets the conditional below yield a reference instead of
    // copying the parameters.
    static const Json no_params = Json::object();
    out.answer = co_await call_tool_wrapped(server, params ? *params : no_params, request);
  } else {
    // The fallback for every other method name, so unknown names are answered there too. The
    // admission check above has already passed.
    out.answer = co_await run_admin_command(server, method, params, request);
  }

  // E. an error that a stateless-protocol client reads as invalid params.
  if (!out.answer.ok() && out.answer.error().code == -32002 && version && is_stateless_or_later(*version)) {
    // Judged by the effective version: a request naming a stateless version gets the changed code
    // even if its handshake used an older one.
    out.answer.error().code = kInvalidParams;
  }
  co_return out;
}

}  // namespace tq::mcp
