/*
 * Answers the two key tools from the daemon's account folder. Each handler turns remote calls away
 * first, then either lists names out of the key index or passes a request on to
 * account::request_user_key, and finishes with a summary sentence the client can show as it is.
 */
#include "handlers/secrets/secret_tools.h"

#include "account/user_key_list.h"
#include "base/text.h"
#include "handlers/access_rules.h"
#include "mcp/tool_error.h"
#include "state/user_keys.h"

namespace tq::handlers {
namespace {

// One sign of remoteness is enough to refuse. Both handlers ask this before they touch the account
// folder, so it must stay their first step.
bool refused_remote(const CallContext& call) { return call.remote_connection() || call.remote(); }

}  // namespace

mcp::RpcResult<catalogue::SecretListResult> secret_list(catalogue::SecretListParams, CallContext& call) {
  if (refused_remote(call)) return make_err(local_only_error("secret_list"));
  auto loaded = state::user_keys::load_index_file(call.services().account_dir);
  if (!loaded.ok()) return make_err(mcp::rpc_error(mcp::kInternalError, loaded.error().message));
  catalogue::SecretListResult out;
  for (const auto& entry : loaded.value().saved) out.saved.push_back(entry.name);
  for (const auto& entry : loaded.value().wanted) out.needed.push_back(entry.name);
  out.summary = std::to_string(out.saved.size()) + " saved, " + std::to_string(out.needed.size()) + " still needed.";
  return out;
}

mcp::RpcResult<catalogue::SecretRequestResult> secret_request(catalogue::SecretRequestParams params,
                                                              CallContext& call) {
  if (refused_remote(call)) return make_err(local_only_error("secret_request"));
  // The trimmed copy is used from here on, in the request, the result and the suggested command,
  // so " MAIL_KEY " is asked for and reported as "MAIL_KEY".
  const std::string name(base::trim_unicode_space(params.name));
  const std::string asker = call.client_name().value_or("an assistant");
  auto requested = account::request_user_key(call.services().account_dir, name, params.reason.value_or(""), asker);
  if (!requested.ok()) {
    mcp::RpcError error = mcp::rpc_error(mcp::kInvalidParams, std::move(requested).error());
    // The error code in the data lets a client recognise a refusal without parsing the message.
    error.data = mcp::Json{{"status", "error"}, {"error_code", "key_request_refused"}};
    return make_err(std::move(error));
  }
  catalogue::SecretRequestResult out;
  out.name = name;
  // True means the key is already there, which selects the summary with the command to run instead
  // of the one that sends the person to the Keys window.
  out.saved = requested.value();
  out.summary = out.saved ? name + " is already saved on this computer. Use it with: tavelquorn_secret run " + name +
                                " -- your-command. The person approves each program in the Keys window the first time."
                          : "Asked for " + name +
                                ". Tell the person to open the TavelQuorn menu, choose Keys, and paste it there (not "
                                "into this chat). Then use it with: tavelquorn_secret run " + name +
                                " -- your-command. They approve each program in the Keys window the first time.";
  return out;
}

}  // namespace tq::handlers
