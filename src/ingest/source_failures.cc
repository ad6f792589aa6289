#include "ingest/source_failures.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "base/text.h"
#include "ingest/file_ingest.h"
#include "ingest/root_files.h"
#include "notes/frontmatter_values.h"
#include "sources/error_words.h"

namespace tq::ingest {

namespace {

constexpr std::array<std::string_view, 11> kTransientPhrases = {
    "model worker unavailable",
    "store locked",
    "interrupted",
    "resource temporarily unavailable",
    "timed out",
    "too many open files",
    "no space left on device",
    "cannot allocate memory",
    "out of memory",
    "input/output error",
    "poisoned by a previous write failure",
};

constexpr std::string_view kStalledPhrase = "stopped answering on this request";
constexpr uint32_t kStalledGiveUp = 3;

bool has_cap_phrase(std::string_view error) {
  return error.find("nul byte found") != std::string_view::npos ||
         error.find("exceeds this embedder's context window") != std::string_view::npos ||
         error.find("every piece must individually fit the token budget") != std::string_view::npos ||
         (error.find("exceeds the ") != std::string_view::npos && error.find("-byte cap") != std::string_view::npos);
}

// The message's own words, lowercased and one space apart: the paths and
// addresses it names leave first, so a folder called "timed out" does not
// make a permanent failure look transient.
std::string own_words(std::string_view text) {
  const std::string collapsed = notes::collapse_white_space(text);
  std::string kept;
  for (size_t start = 0; start < collapsed.size();) {
    const size_t space = std::min(collapsed.find(' ', start), collapsed.size());
    const std::string_view word = std::string_view(collapsed).substr(start, space - start);
    if (sources::keep_error_word(word)) {
      if (!kept.empty()) kept.push_back(' ');
      kept.append(word);
    }
    start = space + 1;
  }
  return base::ascii_lower(kept);
}

// The stamp without its "-v<digits>" suffix, when it has one.
std::string_view without_version(std::string_view stamp) {
  if (!parse_version_suffix(stamp)) return stamp;
  return stamp.substr(0, stamp.rfind("-v"));
}

std::chrono::seconds backoff_delay(uint32_t level) {
  const uint64_t seconds = std::min<uint64_t>(900ull << std::min<uint32_t>(level, 5), 21600);
  return std::chrono::seconds(seconds);
}

}  // namespace

std::optional<uint32_t> parse_version_suffix(std::string_view text) {
  const size_t at = text.rfind("-v");
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view digits = text.substr(at + 2);
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(value);
}

bool cap_retry_due(const engine::SyncSourceProvenance& stored) {
  return stored.ingest_status == "failed" && stored.error && stored.error->find(kCapRetryMarker) == std::string::npos &&
         has_cap_phrase(*stored.error);
}

bool is_current(const engine::SyncSourceProvenance& stored, std::string_view stamp) {
  return stored.content_hash == stamp && !cap_retry_due(stored);
}

bool needs_rechunk(const engine::SyncSourceProvenance& stored, std::string_view stamp) {
  if (stored.ingest_status != "complete" || stored.user_deleted) return false;
  const std::optional<uint32_t> version = parse_version_suffix(stored.content_hash);
  if (!version || *version == kIngestFormatVersion) return false;
  return without_version(stored.content_hash) == without_version(stamp);
}

bool classify_ingest_error(std::string_view text) {
  const std::string normal = own_words(text);
  return std::any_of(kTransientPhrases.begin(), kTransientPhrases.end(),
                     [&](std::string_view phrase) { return normal.find(phrase) != std::string::npos; });
}

FileSignature signature_of(const struct stat& st) {
  return FileSignature{true, static_cast<uint64_t>(st.st_size), mtime_ns_of(st)};
}

FileSignature file_signature(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return signature_of(st);
}

uint8_t source_file_action(const std::optional<engine::SourceState>& stored, const sources::SourceEntry& entry) {
  return source_file_action(stored ? &*stored : nullptr, file_signature(entry.path));
}

uint8_t source_file_action(const engine::SourceState* stored, const FileSignature& file) {
  if (!file.readable || !file.mtime_ns) return kMetadataFailed;
  const __int128 mtime = *file.mtime_ns;
  if (!stored) return kReadFile;
  const engine::SyncSourceProvenance& state = stored->state;
  if (state.user_deleted) return kSkipFile;
  if (!state.mtime_ns) return kReadFile;
  const __int128 stored_mtime = *state.mtime_ns;
  if (stored_mtime % 1000000000 == 0) {
    // With whole-second timestamps a change within the second of the last
    // ingest would look unchanged.
    const __int128 created_ms = static_cast<__int128>(stored->key.unix_ms());
    if (created_ms - stored_mtime / 1000000 < 2001) return kReadFile;
  }
  if (!state.size || *state.size != file.size) return kReadFile;
  if (stored_mtime == mtime && state.ingest_status == "complete" && !cap_retry_due(state)) {
    const std::optional<uint32_t> version = parse_version_suffix(state.content_hash);
    return version && *version != kIngestFormatVersion ? kRechunkFile : kSkipFile;
  }
  return kReadFile;
}

FailureBook::FailureBook(Clock clock) : clock_(std::move(clock)) {}

void FailureBook::prune_locked() {
  if (states_.size() <= kFailureBookMaxEntries) return;
  std::vector<std::map<Key, State>::iterator> order;
  order.reserve(states_.size());
  for (auto it = states_.begin(); it != states_.end(); ++it) order.push_back(it);
  // The map iterates by (connector, source), so a stable sort by time keeps
  // that order among equal times.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a->second.last_seen < b->second.last_seen; });
  for (size_t i = 0; i < kFailureBookPrune && i < order.size(); ++i) states_.erase(order[i]);
}

std::optional<std::string> FailureBook::triage_file_failure(std::string_view connector_id,
                                                            const sources::SourceEntry& entry, std::string_view stamp,
                                                            std::string_view text) {
  if (!classify_ingest_error(text)) return std::string(text);
  const bool stalled = text.find(kStalledPhrase) != std::string_view::npos;
  if (!stalled && own_words(text).find("model worker unavailable") != std::string::npos) return std::nullopt;
  std::lock_guard lock(mutex_);
  prune_locked();
  const Key key{std::string(connector_id), entry.source_uri};
  auto it = states_.find(key);
  if (it == states_.end() || it->second.content_stamp != stamp) {
    State fresh;
    fresh.content_stamp = std::string(stamp);
    it = states_.insert_or_assign(key, std::move(fresh)).first;
  }
  State& state = it->second;
  state.last_seen = clock_();
  state.last_error = std::string(text);
  if (stalled) {
    if (++state.stalled_passes >= kStalledGiveUp) {
      states_.erase(it);
      return "the model worker stopped answering while embedding this file, " + std::to_string(kStalledGiveUp) +
             " passes in a row; not retried until the file changes";
    }
    return std::nullopt;
  }
  if (++state.transient_failures > 2) {
    const uint32_t level = state.backoff_level;
    state.backoff_level = level + 1;
    state.retry_not_before = state.last_seen + backoff_delay(level);
    state.signature = file_signature(entry.path);
    state.transient_failures = 2;
  }
  return std::nullopt;
}

bool FailureBook::in_failure_backoff(std::string_view connector_id, const sources::SourceEntry& entry) {
  std::lock_guard lock(mutex_);
  const auto it = states_.find(Key{std::string(connector_id), entry.source_uri});
  if (it == states_.end() || !it->second.retry_not_before || !it->second.signature.readable) return false;
  if (!(clock_() < *it->second.retry_not_before)) return false;
  const FileSignature now = file_signature(entry.path);
  return now.readable && now.size == it->second.signature.size && now.mtime_ns == it->second.signature.mtime_ns;
}

void FailureBook::clear_stalled_file(std::string_view connector_id, std::string_view source_id) {
  std::lock_guard lock(mutex_);
  states_.erase(Key{std::string(connector_id), std::string(source_id)});
}

std::vector<std::pair<std::string, std::string>> FailureBook::stalled_files_report(std::string_view connector_id,
                                                                                  size_t limit) {
  std::vector<std::pair<std::string, std::string>> out;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [key, state] : states_) {
      if (key.first != connector_id) continue;
      if (state.transient_failures == 0 && state.stalled_passes == 0 && state.backoff_level == 0) continue;
      out.emplace_back(key.second, state.last_error);
    }
  }
  std::sort(out.begin(), out.end());
  if (out.size() > limit) out.resize(limit);
  return out;
}

size_t FailureBook::size() {
  std::lock_guard lock(mutex_);
  return states_.size();
}

FailureBook& failure_book() {
  static FailureBook book;
  return book;
}

}  // namespace tq::ingest
