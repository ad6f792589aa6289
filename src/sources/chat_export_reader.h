// The listing and member re-read that the ChatGPT and Grok export kinds
// share. Both keep every conversation of an export in one JSON file (plain,
// or an entry of a ZIP archive) read whole within the in-memory ceiling, and
// differ only in which files and entries they take, how they read and render
// one, and which copy stands when one file repeats a conversation id. (The
// Claude export streams its file into a spool instead and has a reader of
// its own.) Keeps no state; each kind owns its cache of rendered files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "base/result.h"
#include "sources/chat_cache.h"
#include "sources/chat_document.h"
#include "sources/export_files.h"
#include "sources/source_records.h"

namespace tq::sources {

// Which copy of a conversation stands when one file holds its id twice.
enum class RepeatedConversation {
  KeepLast,      // the later one in file order
  KeepFreshest,  // the one with the later time; a copy without any time always gives way
};

struct WholeFileChatExport {
  std::string_view slug;
  // "ChatGPT", "Grok": names the kind in the malformed-locator error.
  std::string_view display;
  // How far the root is searched and which file names are candidates.
  CandidateSearch search;
  uint64_t max_zip_entries = 0;
  // An archive entry (its name as stored) that holds conversations.
  bool (*is_export_entry)(std::string_view entry_name) = nullptr;
  // A plain file (its lower-cased name) that holds conversations.
  bool (*is_export_file)(std::string_view lowered_name) = nullptr;
  // A root that is itself a file is read whatever its name.
  bool root_file_is_export = false;
  // The unread-container reason when nothing to read was found.
  std::string_view none_found;
  Result<std::string, std::string> (*read_file)(const ConversationsInput& input,
                                                const std::filesystem::path& root) = nullptr;
  Result<std::vector<RenderedConversation>, std::string> (*render)(std::string_view bytes) = nullptr;
  RepeatedConversation repeated = RepeatedConversation::KeepLast;
  ChatFileCache& (*cache)() = nullptr;
};

// Every candidate under the root read and rendered, the freshest copy of
// each conversation made a member (do-not-remember ones left out unless the
// "include_do_not_remember" option is given), and the kind's cache reset
// with each file's member count.
EngineResult<WalkResult> read_chat_export_members(const WholeFileChatExport& kind, std::string_view root,
                                                  const ScanSettings& settings);

// One member's conversation text: from the kind's cache when the file is
// unchanged, else from a fresh read and render of the whole file.
EngineResult<MemberContent> read_chat_export_member(const WholeFileChatExport& kind, const SourceEntry& entry);

}  // namespace tq::sources
