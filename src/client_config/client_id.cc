/*
 * Keeps the id text and display name of each client in one table and finds a client again from its
 * id text.
 */
#include "client_config/client_id.h"

namespace tq::client_config {
namespace {

struct ClientNames {
  std::string_view id;
  std::string_view display;
};

// Rows are picked by the enum's number, so they must follow ClientId's order: kCursor is 2 and
// reads the third row. A missing row would still compile and leave empty texts at the end.
constexpr std::array<ClientNames, kAllClients.size()> kNames = {{
    {"claude-code", "Claude Code"},
    {"claude-desktop", "Claude Desktop"},
    {"cursor", "Cursor"},
    {"chatgpt", "ChatGPT"},
    {"devin-desktop", "Devin Desktop (formerly Windsurf)"},
    {"cline", "Cline"},
    {"gemini-cli", "Gemini CLI"},
    {"codex", "Codex CLI"},
    {"antigravity", "Antigravity"},
}};

}  // namespace

std::string_view client_id_text(ClientId id) { return kNames[static_cast<size_t>(id)].id; }

std::string_view client_display_name(ClientId id) { return kNames[static_cast<size_t>(id)].display; }

std::optional<ClientId> parse_client_id(std::string_view text) {
  for (ClientId id : kAllClients) {
    if (client_id_text(id) == text) return id;
  }
  return std::nullopt;
}

}  // namespace tq::client_config
