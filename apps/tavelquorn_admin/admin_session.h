// The admin tool's sessions with the running daemon: the status probe (one
// diagnostics call under a 10-second limit) and command sessions (opened for
// one command, then tool calls of 60 seconds each). Both first confirm from
// the daemon's diagnostics that it serves this very store folder. Never
// starts a daemon; reads and writes nothing on disk.
#pragma once

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "daemon_client/mcp_session.h"

namespace tq::admin {

namespace fs = std::filesystem;
using daemon_client::Json;

inline constexpr auto kProbeLimit = std::chrono::seconds(10);
inline constexpr auto kToolCallLimit = std::chrono::seconds(60);

inline constexpr char kRecallClientName[] = "tavelquorn-cli";
inline constexpr char kExportClientName[] = "tavelquorn-export";

// The command sessions' message when nobody listens.
inline constexpr char kNotRunningMessage[] =
    "TavelQuorn isn't running, so there is nothing to read the memories from. Open the TavelQuorn app (or run "
    "`tavelquorn_admin daemon restart`) and try again.";
// The same for recall: "read the memories from" becomes "search".
std::string recall_not_running_message();

struct ProbeRunning {
  Json diagnostics;
};
struct ProbeNotRunning {};
struct ProbeUnreachable {
  std::string message;
};
using DaemonProbe = std::variant<ProbeRunning, ProbeNotRunning, ProbeUnreachable>;

// One diagnostics call to the daemon of `canonical_store`, all within 10 s.
DaemonProbe fetch_diagnostics(const fs::path& canonical_store);

// An open command session; closing it closes the connection.
class AdminSession {
 public:
  explicit AdminSession(daemon_client::McpSession session) : session_(std::move(session)) {}
  daemon_client::McpSession& mcp() { return session_; }

 private:
  daemon_client::McpSession session_;
};

// Connects, completes the handshake as `client_name` and checks the store.
Result<AdminSession, std::string> connect_admin_session(const fs::path& canonical_store,
                                                        const std::string& client_name,
                                                        const std::string& not_running_message);

// One tools/call; its structured content whatever its isError flag. Other
// than an object, `arguments` sends an empty object.
Result<Json, std::string> call_daemon_tool(AdminSession& session, const std::string& tool, const Json& arguments,
                                           std::chrono::milliseconds limit = kToolCallLimit);

// The recall tool's structured result; "partition_scope" only when given.
Result<Json, std::string> run_recall(const fs::path& canonical_store, const std::string& query, uint32_t k,
                                     const std::optional<std::string>& partition_scope);

// The string found by following `keys`, else "?".
std::string json_text_at(const Json& value, std::initializer_list<std::string_view> keys);

// "uptime_seconds" in decimal when a non-negative integer, else "?".
std::string uptime_text(const Json& diagnostics);

}  // namespace tq::admin
