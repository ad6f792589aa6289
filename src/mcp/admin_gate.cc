/*
 * Routes an administration request through a fixed series of checks, then to the code that serves
 * it. Remote connections are turned away first, then unknown names, then local clients whose
 * program or approval does not entitle them to the method. What passes goes to the client and sync
 * handlers, to the stop sequence, or to the connection's AdminMethods object if it serves the
 * name.
 */
#include "mcp/admin_gate.h"

#include <array>
#include <chrono>
#include <csignal>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mcp/admin_clients.h"
#include "mcp/admission.h"

namespace tq::mcp {
namespace {

// Being listed makes a name known but does not provide a handler. Keep the size equal to the
// number of names: with fewer than 24 the rest would be empty views, and an empty method name
// would count as known.
constexpr std::array<std::string_view, 24> kAdminMethods = {
    "tavelquorn/sync_status",         "tavelquorn/sync_now",           "tavelquorn/restore_snapshot",
    "tavelquorn/clients_list",        "tavelquorn/client_decide",      "tavelquorn/client_settings",
    "tavelquorn/client_token_rotate", "tavelquorn/client_token_revoke", "tavelquorn/resume_synced_source",
    "tavelquorn/recent_forgets_list", "tavelquorn/undo_recent_forgets", "tavelquorn/compact",
    "tavelquorn/backup_snapshot",     "tavelquorn/export_encrypted",   "tavelquorn/inbox_list",
    "tavelquorn/inbox_approve",       "tavelquorn/partition_list",     "tavelquorn/set_authoritative",
    "tavelquorn/reclaim_forgotten",   "tavelquorn/forget_connector",   "tavelquorn/forgotten_sources_list",
    "tavelquorn/sync_local_only",     "tavelquorn/share_partition",    "tavelquorn/stop",
};

bool is_admin_method(std::string_view method) {
  for (std::string_view m : kAdminMethods) {
    if (m == method) return true;
  }
  return false;
}

RpcError refusal(std::string message) { return rpc_error(kMethodNotFound, std::move(message)); }

}  // namespace

boost::asio::awaitable<void> stop_after_delay() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(200));
  // Suspends the coroutine instead of blocking its thread, so the executor can send the answer in
  // the meantime.
  co_await timer.async_wait(boost::asio::use_awaitable);
  std::raise(SIGTERM);
}

boost::asio::awaitable<RpcResult<Json>> run_admin_command(TavelQuornServer& server, const std::string& method,
                                                          const std::optional<Json>& params,
                                                          const RequestContext& request) {
  // Comes before the name check, so a remote caller is refused in the same way whether or not the
  // method exists.
  if (server.remote) co_return make_err(remote_client_refusal(method));
  // A name that is no method is unknown to every local client: the
  // approval refusal below speaks of a method that exists, and would send
  // the client's person to approve it for nothing.
  if (!is_admin_method(method)) co_return make_err(refusal("unknown method: " + method));
  // The system's own programs skip this block. For others approval is tested first: a pending
  // client asking for tavelquorn/sync_status is told to get approved. Once approved it may call
  // that and tavelquorn/partition_list, while tavelquorn/compact is answered as an unknown method.
  if (!host_is_own_program(server)) {
    if (needs_approval(server)) {
      co_return make_err(refusal(method +
                                 " is not available until this client is approved. next: allow it in TavelQuorn > "
                                 "Settings > Connected clients, then try again."));
    }
    if (method != "tavelquorn/partition_list" && method != "tavelquorn/sync_status") {
      co_return make_err(refusal("unknown method: " + method));
    }
  }

  // Gives the handlers below an object even when the parameters are absent or of another type. The
  // AdminMethods call further down gets the original parameters instead.
  const Json args = params && params->is_object() ? *params : Json::object();
  if (method == "tavelquorn/clients_list") co_return admin_clients_list(server);
  if (method == "tavelquorn/client_decide") co_return admin_client_decide(server, args);
  if (method == "tavelquorn/client_settings") co_return admin_client_settings(server, args);
  if (method == "tavelquorn/client_token_revoke") co_return admin_client_token_revoke(server, args);
  if (method == "tavelquorn/client_token_rotate") co_return admin_client_token_rotate(server, args);
  if (method == "tavelquorn/sync_status") co_return admin_sync_schedule(server, false);
  if (method == "tavelquorn/sync_now") co_return admin_sync_schedule(server, true);
  if (method == "tavelquorn/stop") {
    server.diag_note("admin stop requested");
    if (server.shutdown) {
      server.shutdown();
    } else {
      // Spawned detached because awaiting it here would hold back the answer until after the
      // signal was raised.
      boost::asio::co_spawn(co_await boost::asio::this_coro::executor, stop_after_delay(), boost::asio::detached);
    }
    co_return Json{{"stopping", true}};
  }
  if (server.admin_methods && server.admin_methods->serves(method)) {
    co_return co_await server.admin_methods->call(server, method, params, request);
  }
  // Reached by a listed method when the connection has no AdminMethods object or that object does
  // not serve it.
  co_return make_err(refusal("unknown method: " + method));
}

}  // namespace tq::mcp
