// The undo list: forgets and partition archives of the last 15 minutes, at
// most 1000 of them, kept in memory for the daemon's life and written whole
// to recent_forgets.json in the store folder after every change that adds or
// removes entries, so that a restart keeps them. The forget tools record
// into it and are refused while it is full; the administration methods list
// and consume it. A file that exists but cannot be read is set aside as
// recent_forgets.json.corrupt-<n> (and said so) before anything could
// replace it. The daemon holds the one list behind one mutex; every
// operation here runs with that mutex held. Touches only that file, its
// temporary file and its set-aside copies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "records/daemon_state.h"

namespace tq::daemon {

inline constexpr uint64_t kUndoWindowMs = 900'000;
inline constexpr size_t kUndoListCapacity = 1000;
inline constexpr std::string_view kUndoListFull = "the undo list is full; these forgets cannot be undone from the list";

class RecentForgets {
 public:
  // A list that is never written (no store folder).
  RecentForgets() = default;

  // The store folder's list; never fails. Expired entries are kept until
  // the next prune.
  static RecentForgets load(const std::filesystem::path& store_dir);

  // Writes the whole list (nothing for a list without a file); the error is
  // a sentence. The list in memory stays as it is whatever happens.
  Status<std::string> save() const;
  // Drops the entries more than 15 minutes old (a time after now counts as
  // no age at all).
  void prune(uint64_t now_unix_ms);
  // Prunes, then a copy of what is left.
  std::vector<records::RecentForget> live(uint64_t now_unix_ms);
  // Prunes, then whether `count` more entries fit.
  bool has_room(size_t count, uint64_t now_unix_ms);
  // Removes the entries with one of these keys (never pruning), then saves.
  Status<std::string> remove_keys_and_save(const std::vector<std::string>& keys);
  // Prunes; refuses the whole batch when it would not fit; else appends and
  // saves. The error is the text the caller reports.
  Status<std::string> record(const std::vector<records::RecentForget>& entries, uint64_t now_unix_ms);

  const std::vector<records::RecentForget>& entries() const { return entries_; }

 private:
  std::optional<std::filesystem::path> path_;
  std::vector<records::RecentForget> entries_;
  // Set when a file that could not be read could not be set aside either:
  // saves then refuse, so that it is never replaced unseen.
  std::optional<std::string> keep_file_;
};

struct SharedRecentForgets {
  std::mutex mutex;
  RecentForgets list;
};

}  // namespace tq::daemon
