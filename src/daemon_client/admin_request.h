// Admin requests: one short MCP session with the daemon per call, under the
// internal client identity, carrying one custom `tavelquorn/<verb>` request
// (sent exactly as named) and giving its result. Never starts a daemon:
// with nobody listening the call fails at once with the "isn't running"
// text. Every failure is one line for the caller's dialog or page; the
// texts after the fixed prefixes come from the system and the session.
// Also reads the admin tool's `status --json` answer as the tray sees it.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "daemon_client/mcp_session.h"

namespace tq::daemon_client {

namespace fs = std::filesystem;

// The client name of admin requests and of the admin tool's status probe;
// the daemon counts its sessions as probes.
inline constexpr char kInternalClientName[] = "tavelquorn-internal";
inline constexpr auto kAdminCallTimeout = std::chrono::seconds(20);

// The session on `canonical_store`'s daemon, with everything (connecting,
// the handshake, the request and its answer) before `deadline` when one is
// given. The connection is closed before it returns.
Result<Json, std::string> send_admin_request(const fs::path& canonical_store, const std::string& method,
                                             const std::optional<Json>& params, std::optional<Deadline> deadline);

// `send_admin_request` with a limit counted from now.
Result<Json, std::string> admin_request_with_timeout(const fs::path& canonical_store, const std::string& method,
                                                     const std::optional<Json>& params,
                                                     std::chrono::milliseconds limit);

// The same for a store folder that need not be canonical yet. Blocks the
// calling thread; calls from several threads are independent sessions.
Result<Json, std::string> admin_call_with_timeout(const fs::path& store, const std::string& method,
                                                  const std::optional<Json>& params,
                                                  std::chrono::milliseconds limit);
// With the 20-second limit.
Result<Json, std::string> admin_call(const fs::path& store, const std::string& method,
                                     const std::optional<Json>& params);

// The tray's reading of `tavelquorn_admin status --json`.
enum class TrayDaemonStatus { kRunning, kNotRunning, kDegraded, kUnreachable, kStartFailed, kUnknown };
TrayDaemonStatus read_status_json(std::string_view text);

}  // namespace tq::daemon_client
