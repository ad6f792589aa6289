// Whether a connection's client may proceed: local clients are admitted
// once, at initialize (blocked clients, clients without a required token and
// one new client too many are refused, and every client is recorded in the
// client identity settings); relayed calls are admitted by their grant. Also
// which programs at the other end count as the system's own and which one is
// the relay client. Works on the connection's server object; takes the
// shared settings' lock before the connection's own locks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "mcp/rpc.h"
#include "mcp/server.h"

namespace tq::mcp {

// Admission at initialize with the client's announced name; the refusal is
// a -32600 error with error_code client_token_required, client_blocked or
// client_rate_limited.
RpcResult<bool> admit_client(TavelQuornServer& server, std::string_view client_name);
// Admission of one relayed call by its grant id; a new grant is allowed at once.
RpcResult<bool> admit_relay_client(TavelQuornServer& server, const std::optional<std::string>& grant_id);

// The peer program lies in the folder of the daemon's own executable.
bool host_exe_in_install_dir(const TavelQuornServer& server);
// The peer program is one of the system's own programs other than the
// stdio bridge (or the studio program beside the daemon).
bool host_is_own_program(const TavelQuornServer& server);
// The peer program is the relay client in the daemon's program folder.
bool peer_is_relay_client(const TavelQuornServer& server);
// The client still waits for the user's approval (pending, unknown, or not
// yet admitted); false when client identity is not enabled.
bool needs_approval(TavelQuornServer& server);

// The program path under which a local client is recorded.
std::optional<std::string> admission_program_path(const TavelQuornServer& server);

}  // namespace tq::mcp
