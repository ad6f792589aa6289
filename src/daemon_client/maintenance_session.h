// The maintenance tools' daemon session: how a console tool that changes one
// store (the review tool, the backup snapshot) reaches the daemon of that
// store. It never starts a daemon, writes no preamble and never retries: one
// connection attempt; the handshake and a diagnostics call that must report
// this very store folder, all under the identity deadline; then exactly one
// request step under the request deadline. Its answer tells "nobody listens"
// (the tool may open the store itself) apart from every failure (the tool
// stops; a daemon that timed out is never taken for an absent one). Prints
// nothing and touches no file; every failure is a message for the caller.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "base/result.h"
#include "daemon_client/mcp_session.h"

namespace tq::daemon_client {

namespace fs = std::filesystem;

// What differs between the tools. In both texts "{deadline}" stands for the
// phase's deadline in whole seconds followed by "s".
struct MaintenanceSessionConfig {
  std::string client_name;
  std::chrono::milliseconds identity_deadline = std::chrono::seconds(30);
  std::chrono::milliseconds request_deadline = std::chrono::seconds(10);
  // Names the operation in the refusal after a failed diagnostics call,
  // e.g. "administrative operation".
  std::string operation_kind;
  std::string identity_timeout_text;
  std::string request_timeout_text;
};

// Nobody listens for the store folder (or the folder does not exist).
struct NoDaemon {};
// A session whose daemon reported this store folder.
struct ConfirmedDaemon {
  McpSession session;
};
using DaemonIdentity = std::variant<NoDaemon, ConfirmedDaemon, std::string>;

// "30s": the deadline in whole seconds and the letter s.
std::string deadline_text(std::chrono::milliseconds deadline);

// The identity phase for `store_dir` as the user named it: canonicalises it
// (a folder that cannot be resolved gives NoDaemon without touching any
// socket), then `daemon_rpc_session` under the identity deadline.
DaemonIdentity identity_check_with_deadline(const fs::path& store_dir, const MaintenanceSessionConfig& config);

// The identity phase on an already canonical folder: connect, handshake,
// diagnostics, strict store-identity check, all before `deadline`. Messages
// name `store_dir` as the user gave it where they speak to the user.
DaemonIdentity daemon_rpc_session(const fs::path& store_dir, const fs::path& canonical_store,
                                  const MaintenanceSessionConfig& config, Deadline deadline);

// The request phase: what the tool sends on the confirmed session before
// `deadline`. A step reports a passed deadline as a kTimedOut error, which
// becomes the tool's request timeout text; any other error's message is the
// failure as it stands.
using MaintenanceRequest = std::function<Result<Json, SessionError>(McpSession&, Deadline)>;

struct MaintenanceAnswer {
  std::variant<NoDaemon, Json, std::string> outcome;
  bool no_daemon() const { return std::holds_alternative<NoDaemon>(outcome); }
  const Json* result() const { return std::get_if<Json>(&outcome); }
  const std::string* failure() const { return std::get_if<std::string>(&outcome); }
};

// The identity phase, then (only when confirmed) the request under the
// request deadline; the connection is closed before it returns.
MaintenanceAnswer maintenance_request(const fs::path& store_dir, const MaintenanceSessionConfig& config,
                                      const MaintenanceRequest& request);
// The same for a caller that has canonicalised the folder itself.
MaintenanceAnswer maintenance_request_on(const fs::path& store_dir, const fs::path& canonical_store,
                                         const MaintenanceSessionConfig& config, const MaintenanceRequest& request);

// One tools/call: its structured result (none when the reply carries none).
// A result flagged isError comes back as a kRpcError with its text.
Result<std::optional<Json>, SessionError> call_tool_structured(McpSession& session, const std::string& tool,
                                                               const Json& arguments, Deadline deadline);

}  // namespace tq::daemon_client
