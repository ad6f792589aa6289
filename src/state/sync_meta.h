// The JSON forms of a store's sync state: "sync_meta.json" (SyncMeta with its
// SharedMeta and SyncCursorMeta records) and "sync_scope.json" (SyncScope).
// Readers follow the common reading rules; writers give compact JSON with
// the keys in declaration order. Pure; the files are the sync module's.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"
#include "records/json/json_read.h"

namespace tq::state {

// A position in a signed sync stream.
struct SyncCursorMeta {
  std::string account_id;
  int64_t seq = 0;
  std::string hash;
  int64_t roster_seq = 0;
  std::string first_hash;
  std::vector<std::string> retired_first;  // file order, repeats kept
  int64_t min_first_roster = 0;
  std::map<std::string, int64_t> author_roster;

  bool operator==(const SyncCursorMeta&) const = default;
  // Appends the compact object; "author_roster" only when it has members.
  void serialize(std::string& out) const;
};

// One partition shared with an organisation.
struct SharedMeta {
  std::string org_id;
  uint64_t acked = 0;
  std::optional<SyncCursorMeta> cursor;
  bool seeded = false;
  bool read_only = false;

  bool operator==(const SharedMeta&) const = default;
  // Appends the compact object; all five keys, "cursor" null when none.
  void serialize(std::string& out) const;
};

struct SyncMeta {
  uint64_t hlc_floor = 0;
  std::unordered_map<std::string, uint64_t> key_t;
  std::unordered_map<std::string, uint64_t> partition_t;
  std::set<std::string> local_only;
  std::optional<SyncCursorMeta> cursor;
  uint64_t personal_acked = 0;
  bool seq_repaired = false;
  std::map<std::string, SharedMeta> shared;
  std::set<std::string> unshared;
  uint64_t loss_rewinds = 0;

  bool operator==(const SyncMeta&) const = default;
};

struct SyncScope {
  std::set<std::string> local_only;
  // Partition id to (organisation id, read-only).
  std::map<std::string, std::pair<std::string, bool>> shared;
  std::set<std::string> unshared;
  bool unknown = false;

  bool operator==(const SyncScope&) const = default;
  // The scope a meta implies: its sets, and each shared partition's
  // organisation and read-only flag.
  static SyncScope from_meta(const SyncMeta& meta);
};

records::json::JsonResult<SyncMeta> read_sync_meta_json(std::string_view text);
records::json::JsonResult<SyncScope> read_sync_scope_json(std::string_view text);

// Compact, every key always written ("cursor" null when none). The members
// of "key_t" and "partition_t" are written in byte order of their keys.
std::string write_sync_meta_json(const SyncMeta& meta);
// The same with "key_t" given as the text write_sync_time_map made of
// meta.key_t, for a writer that saves often and keeps that text while the
// map is unchanged.
std::string write_sync_meta_json_with_times(const SyncMeta& meta, std::string_view key_t_text);
// The compact text of a time map, members in byte order of their keys.
std::string write_sync_time_map(const std::unordered_map<std::string, uint64_t>& times);
// Compact; "unknown" only when true.
std::string write_sync_scope_json(const SyncScope& scope);

const records::json::RecordDesc<SyncCursorMeta>& sync_cursor_meta_record();
const records::json::RecordDesc<SharedMeta>& shared_meta_record();
const records::json::RecordDesc<SyncMeta>& sync_meta_record();
const records::json::RecordDesc<SyncScope>& sync_scope_record();

}  // namespace tq::state

namespace tq::records::json {
TQ_JSON_READ_DECLARE(state::SyncCursorMeta);
TQ_JSON_READ_DECLARE(state::SharedMeta);
TQ_JSON_READ_DECLARE(state::SyncMeta);
TQ_JSON_READ_DECLARE(state::SyncScope);
}  // namespace tq::records::json
