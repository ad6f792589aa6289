// What was decoded from connector records read so far, by where each record
// lies: the source state of each source record, and the owner and branch of
// each piece whose branch was checked. A location's bytes never change while
// a store is open (the log only appends, and compaction writes its outputs
// under new segment ids; a piece given another branch is rewritten
// elsewhere), so once a record's bytes have been read and pass their
// checksum, what they said is answered from memory instead of by decoding
// its sections (and parsing its JSON) on every pass: the connector-wide read
// of a watch pass answers a known state location without reading it at all,
// and a branch check passes over a piece known to carry the branch already.
// Only successful decodes are kept. Entries of segments that compaction
// removed are dropped when it publishes; a memo is cleared whole past a size
// cap, so it never holds more than about one entry per record and a margin.
// Safe to use from several threads.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "state/record_sections.h"

namespace tq::engine {

template <typename V>
class LocationMemo {
 public:
  using Value = V;

  std::optional<Value> find(uint64_t segment_id, uint64_t offset) const {
    std::lock_guard lock(mu_);
    auto it = values_.find(Location{segment_id, offset});
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }

  // Calls `fn` with the remembered value, under the memo's lock and without
  // copying it; false when the place is not remembered.
  template <typename Fn>
  bool visit(uint64_t segment_id, uint64_t offset, Fn&& fn) const {
    std::lock_guard lock(mu_);
    auto it = values_.find(Location{segment_id, offset});
    if (it == values_.end()) return false;
    fn(it->second);
    return true;
  }

  void remember(uint64_t segment_id, uint64_t offset, const Value& value) {
    std::lock_guard lock(mu_);
    if (values_.size() >= kMaxEntries) values_.clear();
    values_.insert_or_assign(Location{segment_id, offset}, value);
  }

  void drop_segments(const std::set<uint64_t>& segment_ids) {
    std::lock_guard lock(mu_);
    std::erase_if(values_, [&](const auto& entry) { return segment_ids.count(entry.first.segment_id) > 0; });
  }

  static constexpr size_t kMaxEntries = 1'000'000;

 private:
  struct Location {
    uint64_t segment_id;
    uint64_t offset;
    bool operator==(const Location&) const = default;
  };
  struct LocationHash {
    size_t operator()(const Location& l) const { return std::hash<uint64_t>{}(l.segment_id * 0x9E3779B97F4A7C15ull ^ l.offset); }
  };

  mutable std::mutex mu_;
  std::unordered_map<Location, Value, LocationHash> values_;
};

// A source record's state; none when it had no readable provenance.
using SourceStateMemo = LocationMemo<std::optional<state::SyncSourceProvenance>>;

// The source a piece belongs to and the branch and partition it carries.
struct PieceScope {
  std::string connector_id;
  std::string source_uri;
  std::optional<std::string> branch;
  ObjectKey partition;
};
using PieceScopeMemo = LocationMemo<PieceScope>;

}  // namespace tq::engine
