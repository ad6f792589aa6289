// Claude exports: one conversation rendered from its message branches; a
// conversations.json (plain or inside a ZIP archive) streamed element by
// element into a spool file on disk with an index of conversations, so an
// export far larger than memory is never held whole; the listing of an
// export into members and the member re-read from the cached spools.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "platform/unique_fd.h"
#include "records/chat_export_records.h"
#include "sources/chat_document.h"

namespace tq::sources {

inline constexpr std::string_view kClaudeSlug = "claude-export";
inline constexpr uint64_t kSpoolElementCapBytes = 134217728;

std::optional<RenderedConversation> render_claude_conversation(const records::kind_claude_export::Conv& conv);
// White space collapsed to single blanks, then the first n characters.
std::string collapse_whitespace_cut(std::string_view text, size_t n);

struct SpoolEntry {
  struct Spooled {
    std::optional<uint64_t> created_ms;
    std::optional<uint64_t> updated_ms;
    uint64_t offset = 0;
    uint64_t length = 0;
  };
  struct Failed {
    std::string message;
  };
  std::variant<Spooled, Failed> value;
};

// The rendered texts of one export in an unnamed file of our own (0600, in a
// private per-user folder; gone from disk once the last holder lets go),
// with the index from conversation id to its place.
class ConversationSpool {
 public:
  explicit ConversationSpool(platform::UniqueFd file) : file_(std::move(file)) {}
  std::map<std::string, SpoolEntry> index;
  std::vector<std::string> empty_ids;
  std::atomic<uint64_t> reads{0};
  // The text at [offset, offset + length), or the error text.
  Result<std::string, std::string> read(uint64_t offset, uint64_t length);
  int fd() const { return file_.get(); }
  void close();

 private:
  std::mutex mutex_;
  platform::UniqueFd file_;
};

// A byte stream: the next bytes into the buffer, 0 at the end, or an error text.
using ByteSource = std::function<Result<size_t, std::string>(char* buffer, size_t capacity)>;

// The spool folder: <data home>/tavelquorn/spool, private to this user.
std::filesystem::path spool_folder();

Result<std::shared_ptr<ConversationSpool>, std::string> spool_conversation_array(const ByteSource& source,
                                                                                 uint64_t rendered_cap);
Result<std::shared_ptr<ConversationSpool>, std::string> spool_export(const ConversationsInput& input,
                                                                     const std::filesystem::path& root = {});
std::optional<std::string> sniff_conversation_id(std::string_view element);

bool is_conversations_json_entry(std::string_view name);
// Drops every cached spool (for tests).
void claude_spool_cache_clear();
size_t claude_spool_cache_size();

}  // namespace tq::sources
