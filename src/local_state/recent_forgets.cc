/*
 * Holds the undo entries in memory and mirrors them to a file. Loading fixes the path and decides
 * whether later saves may write; every change then edits the list in memory first and saves the
 * whole of it. Pruning happens in memory alone, so expired entries stay in the file until the next
 * successful save.
 */
#include "local_state/recent_forgets.h"

#include <algorithm>
#include <set>

#include "local_state/daemon_log.h"
#include "records/daemon_state.h"

namespace tq::daemon {
namespace {

bool expired(const records::RecentForget& entry, uint64_t now) {
  // The subtraction is unsigned, so a deletion time ahead of the clock would wrap to a huge age;
  // it counts as 0 instead. An entry deleted at 1,000,000 is still live at 1,900,000 (age 900,000)
  // and expired at 1,900,001.
  const uint64_t age = now > entry.deleted_at_unix_ms ? now - entry.deleted_at_unix_ms : 0;
  return age > kUndoWindowMs;
}

}  // namespace

RecentForgets RecentForgets::load(const std::filesystem::path& store_dir) {
  RecentForgets list;
  list.path_ = store_dir / std::string(records::kRecentForgetsFile);
  auto loaded = records::load_recent_forgets(store_dir);
  if (loaded.ok()) {
    list.entries_ = std::move(loaded).value();
    return list;
  }
  // The unreadable file is moved out of the way before the list can be saved, because a save would
  // replace it and lose its content.
  auto aside = base::set_aside_corrupt(*list.path_);
  if (aside.ok()) {
    log_line(std::string(records::kRecentForgetsFile) + " could not be read (" + loaded.error() + "); set aside as " +
             aside.value().string() + "; the undo list starts empty");
  } else {
    // Setting this makes each later save return an error, while the list in memory goes on
    // working.
    list.keep_file_ = loaded.error();
    log_line(std::string(records::kRecentForgetsFile) + " could not be read (" + loaded.error() +
             ") nor set aside (" + aside.error().message() + "); it is kept as it is and new forgets cannot be undone "
             "from the list until it is moved away");
  }
  return list;
}

Status<std::string> RecentForgets::save() const {
  if (!path_) return {};
  // Checked before the write, so the file that could be neither read nor moved is left untouched.
  if (keep_file_) return make_err(path_->string() + " could not be read and is kept as it is (" + *keep_file_ + ")");
  auto saved = records::save_recent_forgets(path_->parent_path(), entries_);
  if (!saved.ok()) return make_err("couldn't write " + path_->string() + ": " + saved.error().message());
  return {};
}

void RecentForgets::prune(uint64_t now_unix_ms) {
  std::erase_if(entries_, [&](const records::RecentForget& e) { return expired(e, now_unix_ms); });
}

std::vector<records::RecentForget> RecentForgets::live(uint64_t now_unix_ms) {
  prune(now_unix_ms);
  return entries_;
}

bool RecentForgets::has_room(size_t count, uint64_t now_unix_ms) {
  prune(now_unix_ms);
  // The sum is capped at SIZE_MAX so that a huge count cannot wrap round to a small total and seem
  // to fit. With 998 live entries, 2 more fit (1000) and 3 do not (1001).
  const size_t total = count > SIZE_MAX - entries_.size() ? SIZE_MAX : entries_.size() + count;
  return total <= kUndoListCapacity;
}

Status<std::string> RecentForgets::remove_keys_and_save(const std::vector<std::string>& keys) {
  // Keys that are repeated or match no entry do no harm; the save runs even when nothing was
  // removed.
  const std::set<std::string> removed(keys.begin(), keys.end());
  std::erase_if(entries_, [&](const records::RecentForget& e) { return removed.count(e.key) > 0; });
  return save();
}

Status<std::string> RecentForgets::record(const std::vector<records::RecentForget>& entries, uint64_t now_unix_ms) {
  if (!has_room(entries.size(), now_unix_ms)) return make_err(std::string(kUndoListFull));
  entries_.insert(entries_.end(), entries.begin(), entries.end());
  // The entries are already in the list, so an error from here means they were not written, not
  // that they were refused; a full list returns earlier with nothing added.
  return save();
}

}  // namespace tq::daemon
