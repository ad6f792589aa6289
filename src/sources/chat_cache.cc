/*
 * Holds rendered files in a list with the least recently used at the front, so that one read can
 * serve several members. A listing calls reset with new counts; a re-read tries take first and, on
 * a miss, passes its freshly rendered file to store.
 */
#include "sources/chat_cache.h"

namespace tq::sources {

std::optional<uint64_t> ChatFileCache::expected(const ConversationsInput& input) const {
  // Takes no lock itself: take and store call it while holding mutex_, which is not recursive.
  const auto it = counts_.find(input);
  if (it == counts_.end()) return std::nullopt;
  return it->second;
}

std::optional<RenderedConversation> ChatFileCache::take(const ConversationsInput& input, const FileStamp& stamp,
                                                        const std::string& id) {
  std::lock_guard lock(mutex_);
  for (auto it = files_.begin(); it != files_.end(); ++it) {
    if (!(it->file.input == input) || !(it->file.stamp == stamp)) continue;
    const auto conv = it->file.conversations.find(id);
    if (conv == it->file.conversations.end()) continue;
    RenderedConversation found = conv->second;
    Entry entry = std::move(*it);
    files_.erase(it);
    entry.served.insert(id);
    const auto count = expected(input);
    // With a count of 3, the third distinct id drops the file; repeated requests for one id count
    // once.
    if (!count || entry.served.size() < *count) files_.push_back(std::move(entry));
    return found;
  }
  return std::nullopt;
}

void ChatFileCache::store(File file, const std::string& id) {
  std::lock_guard lock(mutex_);
  files_.remove_if([&](const Entry& e) { return e.file.input == file.input; });
  const auto count = expected(file.input);
  // With a count of 1 the only member was just served, so nothing is left to keep.
  if (file.total > kBudgetBytes || (count && *count < 2)) return;
  Entry entry{std::move(file), {id}};
  files_.push_back(std::move(entry));
  uint64_t sum = 0;
  for (const Entry& e : files_) sum += e.file.total;
  while (sum > kBudgetBytes && files_.size() > 1) {
    sum -= files_.front().file.total;
    files_.pop_front();
  }
}

void ChatFileCache::reset(std::map<ConversationsInput, uint64_t> counts) {
  std::lock_guard lock(mutex_);
  files_.clear();
  counts_ = std::move(counts);
}

size_t ChatFileCache::size() {
  std::lock_guard lock(mutex_);
  return files_.size();
}

}  // namespace tq::sources
