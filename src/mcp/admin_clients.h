// The administration methods over the client identity settings and the
// sync schedule: list the known clients, decide on one, change whether
// tokens are required, mint and revoke client tokens, read or wake the sync
// thread. Each holds the settings' lock for its whole work, file write
// included. Token changes are made on a copy and take effect only once
// saved, so a failed save neither locks a client out nor keeps a revoked
// token working in memory behind the file's back.
#pragma once

#include <optional>

#include "mcp/rpc.h"
#include "mcp/server.h"

namespace tq::mcp {

RpcResult<Json> admin_clients_list(TavelQuornServer& server);
RpcResult<Json> admin_client_decide(TavelQuornServer& server, const Json& params);
RpcResult<Json> admin_client_settings(TavelQuornServer& server, const Json& params);
RpcResult<Json> admin_client_token_revoke(TavelQuornServer& server, const Json& params);
RpcResult<Json> admin_client_token_rotate(TavelQuornServer& server, const Json& params);
RpcResult<Json> admin_sync_schedule(TavelQuornServer& server, bool wake);

}  // namespace tq::mcp
