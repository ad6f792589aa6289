// The AI clients this system sets itself up in, in the program's order,
// with the id texts the Setup page and the admin tool name them by and
// their display names. Pure; owns and touches nothing.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace tq::client_config {

enum class ClientId {
  kClaudeCode,
  kClaudeDesktop,
  kCursor,
  kChatGpt,
  kDevinDesktop,
  kCline,
  kGeminiCli,
  kCodex,
  kAntigravity,
};

inline constexpr std::array<ClientId, 9> kAllClients = {
    ClientId::kClaudeCode, ClientId::kClaudeDesktop, ClientId::kCursor,
    ClientId::kChatGpt,    ClientId::kDevinDesktop,  ClientId::kCline,
    ClientId::kGeminiCli,  ClientId::kCodex,         ClientId::kAntigravity,
};

// "claude-code", "claude-desktop", ...
std::string_view client_id_text(ClientId id);
// "Claude Code", "Devin Desktop (formerly Windsurf)", ...
std::string_view client_display_name(ClientId id);
// The client whose id text is exactly `text`.
std::optional<ClientId> parse_client_id(std::string_view text);

}  // namespace tq::client_config
