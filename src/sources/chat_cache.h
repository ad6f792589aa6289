// The cache of rendered chat export files behind the ChatGPT and Grok member
// re-reads: one instance per kind, holding the rendered conversations of
// recently read files (least recently used first) and the number of members
// the kind's last listing made from each file. A file is let go once every
// counted member was served, or when the cached text passes the budget.
// The lock is held only to look up, insert or drop, never while reading.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "sources/chat_document.h"
#include "sources/export_files.h"

namespace tq::sources {

class ChatFileCache {
 public:
  static constexpr uint64_t kBudgetBytes = 268435456;

  struct File {
    ConversationsInput input;
    FileStamp stamp;
    std::unordered_map<std::string, RenderedConversation> conversations;
    uint64_t total = 0;  // text bytes of every conversation rendered, replaced ones included
  };

  // The conversation when a cached file with this input and stamp holds it;
  // the file is then marked served for it and moved to the back (or dropped
  // when all its counted members are served).
  std::optional<RenderedConversation> take(const ConversationsInput& input, const FileStamp& stamp,
                                           const std::string& id);
  // After a fresh read that served `id`: drops older versions of the file,
  // keeps this one when it is within the budget and more than one member
  // (or an unknown number) was counted for it, then trims to the budget.
  void store(File file, const std::string& id);
  // The listing's hand-over: every file dropped, the counts replaced.
  void reset(std::map<ConversationsInput, uint64_t> counts);
  size_t size();

 private:
  struct Entry {
    File file;
    std::unordered_set<std::string> served;
  };
  std::optional<uint64_t> expected(const ConversationsInput& input) const;

  std::mutex mutex_;
  std::list<Entry> files_;
  std::map<ConversationsInput, uint64_t> counts_;
};

}  // namespace tq::sources
