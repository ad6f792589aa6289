// ChatGPT exports: one conversations file read within the in-memory
// ceiling (plain or an archive entry), decoded, and each conversation
// rendered from its active branch (current node back to the root); the
// listing of an export into members (one per conversation, the freshest
// copy, without do-not-remember ones unless asked); and the re-read of one
// member through a process-wide cache of rendered files that lets go of a
// file once every member counted for it was served.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "records/chat_export_records.h"
#include "sources/chat_document.h"
#include "sources/source_records.h"
#include "base/engine_error.h"

namespace tq::sources {

inline constexpr std::string_view kChatgptSlug = "chatgpt-export";

// The file's bytes, or the error text.
Result<std::string, std::string> read_chatgpt_conversations_file(const ConversationsInput& input,
                                                                 const std::filesystem::path& root = {});
// The rendered conversations in array order (those that render to nothing
// left out), or the JSON reader's error text.
Result<std::vector<RenderedConversation>, std::string> parse_chatgpt_export(std::string_view bytes);
std::optional<RenderedConversation> render_chatgpt_conversation(const records::kind_chatgpt::Conv& conv);

// "conversations.json" or "conversations-<digits>.json" (last component).
bool is_conversations_file_name(std::string_view name);

// Drops every cached file and sets the per-file member counts (the listing's
// hand-over).
void chatgpt_cache_reset(std::map<ConversationsInput, uint64_t> counts);
// How many files the cache holds (for tests and diagnostics).
size_t chatgpt_cache_size();

}  // namespace tq::sources
