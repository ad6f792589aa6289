// What becomes of each file in a watcher pass, and of its failures: the
// metadata decision before a file is read (with a guard for changes made in
// the same clock tick as the last ingest), the content decisions once its
// stamp is known (including one retry of a file that failed on a size or
// token cap), the split of failure texts into transient and permanent, and
// the bookkeeping of transient embedding and commit failures: a give-up
// after three passes in which the model worker stopped answering, and an
// exponential back-off (15 minutes doubling up to 6 hours) for the others.
//
// FailureBook owns the bookkeeping map behind one mutex (held for each whole
// operation, its metadata reads included); the process has one, and tests
// make their own with a clock of their choosing. Nothing is persisted.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/sources/source_types.h"
#include "sources/source_records.h"

namespace tq::ingest {

inline constexpr std::string_view kCapRetryMarker =
    "(retried once after the same cap failure; not retried again until the file changes)";
inline constexpr size_t kFailureBookMaxEntries = 10000;
inline constexpr size_t kFailureBookPrune = 1000;

// The metadata decisions of source_file_action.
enum SourceFileAction : uint8_t {
  kSkipFile = 0,
  kRechunkFile = 1,
  kReadFile = 2,
  kMetadataFailed = 255,
};

// The stored state, or none; the same-tick guard reads the creation time of
// the stored record from its key.
uint8_t source_file_action(const std::optional<engine::SourceState>& stored, const sources::SourceEntry& entry);

std::optional<uint32_t> parse_version_suffix(std::string_view text);
bool cap_retry_due(const engine::SyncSourceProvenance& stored);
bool is_current(const engine::SyncSourceProvenance& stored, std::string_view stamp);
bool needs_rechunk(const engine::SyncSourceProvenance& stored, std::string_view stamp);

// True for a transient failure text (model worker unavailable, store locked,
// timed out, disk full, ...), compared with white space collapsed and ASCII
// lowercased, and with the paths and addresses the text names left out:
// only the message's own words count.
bool classify_ingest_error(std::string_view text);
inline bool ingest_error_is_transient(std::string_view text) { return classify_ingest_error(text); }

// A file's size and modification time, or unreadable.
struct FileSignature {
  bool readable = false;
  uint64_t size = 0;
  std::optional<__int128> mtime_ns;
  bool operator==(const FileSignature&) const = default;
};
FileSignature file_signature(const std::filesystem::path& path);
// The signature of what stat or fstatat found.
FileSignature signature_of(const struct stat& st);

// source_file_action judged from what a look at the file (following a
// link, as stat does) already found; `stored` null when there is none.
uint8_t source_file_action(const engine::SourceState* stored, const FileSignature& file);

class FailureBook {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit FailureBook(Clock clock = [] { return std::chrono::steady_clock::now(); });

  // The text to record as the file's failure, or none to retry silently.
  std::optional<std::string> triage_file_failure(std::string_view connector_id, const sources::SourceEntry& entry,
                                                 std::string_view stamp, std::string_view text);
  // True while the file is backing off and unchanged.
  bool in_failure_backoff(std::string_view connector_id, const sources::SourceEntry& entry);
  void clear_stalled_file(std::string_view connector_id, std::string_view source_id);
  // (source id, last failure) of the connector's counted files, sorted.
  std::vector<std::pair<std::string, std::string>> stalled_files_report(std::string_view connector_id, size_t limit);
  size_t size();

 private:
  struct State {
    std::string content_stamp;
    FileSignature signature;
    std::chrono::steady_clock::time_point last_seen;
    std::optional<std::chrono::steady_clock::time_point> retry_not_before;
    std::string last_error;
    uint32_t transient_failures = 0;
    uint32_t stalled_passes = 0;
    uint32_t backoff_level = 0;
  };
  using Key = std::pair<std::string, std::string>;

  void prune_locked();

  Clock clock_;
  std::mutex mutex_;
  std::map<Key, State> states_;
};

// The process's bookkeeping.
FailureBook& failure_book();

}  // namespace tq::ingest
