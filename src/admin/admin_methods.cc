/*
 * Routes an administration method name to the verb function that answers it. Both serves and call
 * look the name up in kVerbs, so what is offered and what runs cannot differ. call then joins the
 * server and the services in an AdminCall and runs the verb on the server's blocking pool, while
 * the coroutine waits for the result.
 */
#include "admin/admin_methods.h"

#include <array>
#include <utility>

#include "admin/admin_verbs.h"
#include "mcp/blocking.h"

namespace tq::admin {
namespace {

using Verb = RpcResult<Json> (*)(AdminCall&, const Params&);

// The array size is written out: a row beyond 16 does not compile, so raise the number when adding
// a verb.
constexpr std::array<std::pair<std::string_view, Verb>, 16> kVerbs = {{
    {"tavelquorn/inbox_list", &inbox_list},
    {"tavelquorn/inbox_approve", &inbox_approve},
    {"tavelquorn/set_authoritative", &set_authoritative},
    {"tavelquorn/partition_list", &partition_list},
    {"tavelquorn/recent_forgets_list", &recent_forgets_list},
    {"tavelquorn/undo_recent_forgets", &undo_recent_forgets},
    {"tavelquorn/forget_connector", &forget_connector},
    {"tavelquorn/forgotten_sources_list", &forgotten_sources_list},
    {"tavelquorn/resume_synced_source", &resume_synced_source},
    {"tavelquorn/compact", &compact},
    {"tavelquorn/reclaim_forgotten", &reclaim_forgotten},
    {"tavelquorn/backup_snapshot", &backup_snapshot},
    {"tavelquorn/restore_snapshot", &restore_snapshot},
    {"tavelquorn/export_encrypted", &export_encrypted},
    {"tavelquorn/share_partition", &share_partition},
    {"tavelquorn/sync_local_only", &sync_local_only},
}};

Verb find_verb(std::string_view method) {
  for (const auto& [name, verb] : kVerbs) {
    if (name == method) return verb;
  }
  return nullptr;
}

class DaemonAdminMethods final : public mcp::AdminMethods {
 public:
  explicit DaemonAdminMethods(AdminServices services) : services_(std::move(services)) {}

  bool serves(std::string_view method) const override { return find_verb(method) != nullptr; }

  boost::asio::awaitable<RpcResult<Json>> call(mcp::TavelQuornServer& server, std::string_view method,
                                               const std::optional<Json>& params,
                                               const mcp::RequestContext&) override {
    const Verb verb = find_verb(method);
    // The name is looked up again here, so call refuses an unknown name by itself and does not
    // rely on serves having been asked.
    if (verb == nullptr) co_return make_err(mcp::rpc_error(mcp::kMethodNotFound, "unknown method: " + std::string(method)));
    AdminCall call{server, services_};
    // Store sections, key files and the sync thread's answers are waited
    // for off the runtime's threads.
    auto work = [&]() { return verb(call, params); };
    // The lambda captures by reference, which holds because the coroutine frame stays suspended
    // here until the verb is done; the caller must keep server and params alive as long.
    co_return co_await mcp::run_blocking(server.blocking_pool, work);
  }

 private:
  const AdminServices services_;
};

}  // namespace

std::shared_ptr<mcp::AdminMethods> make_admin_methods(AdminServices services) {
  return std::make_shared<DaemonAdminMethods>(std::move(services));
}

void install_admin_methods(mcp::DaemonServices& daemon, AdminServices services) {
  daemon.admin_methods = make_admin_methods(std::move(services));
}

}  // namespace tq::admin
