// The decoded source state of each source record read so far, by where the
// record lies. A location's bytes never change while a store is open (the
// log only appends, and compaction writes its outputs under new segment
// ids), so once a record's bytes have been read again and pass their
// checksum, an unchanged file's state is answered from memory instead of by
// decoding its sections and parsing its JSON on every pass; the connector-wide
// read of a watch pass answers a known location without reading it at all. Only successful
// decodes are kept. Entries of segments that compaction removed
// are dropped when it publishes; the whole memo is cleared past a size cap,
// so it never holds more than about one entry per source and a margin.
// Safe to use from several threads.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

#include "state/record_sections.h"

namespace tq::engine {

class SourceStateMemo {
 public:
  using State = std::optional<state::SyncSourceProvenance>;

  std::optional<State> find(uint64_t segment_id, uint64_t offset) const;
  void remember(uint64_t segment_id, uint64_t offset, const State& state);
  void drop_segments(const std::set<uint64_t>& segment_ids);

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
  std::unordered_map<Location, State, LocationHash> states_;
};

}  // namespace tq::engine
