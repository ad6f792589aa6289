// Grok exports: the backend file ("prod-grok-backend.json", plain or inside
// a ZIP archive) read within the in-memory ceiling, each conversation's
// branch of responses (its leaf back to its root) rendered; the listing of
// an export into members (the freshest copy of each conversation, temporary
// ones left out unless asked); the member re-read through a cache of
// rendered exports.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "records/grok_export.h"
#include "sources/chat_document.h"

namespace tq::sources {

inline constexpr std::string_view kGrokSlug = "grok-export";

Result<std::string, std::string> read_grok_backend_file(const ConversationsInput& input,
                                                        const std::filesystem::path& root = {});
// The rendered conversations in file order, or the JSON reader's error text
// or "no conversations array".
Result<std::vector<RenderedConversation>, std::string> render_grok_backend(std::string_view bytes);
std::optional<RenderedConversation> render_grok_conversation(const records::kind_grok::Item& item);

void grok_cache_reset(std::map<ConversationsInput, uint64_t> counts);
size_t grok_cache_size();

}  // namespace tq::sources
