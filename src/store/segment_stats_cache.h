// The classification of a segment's forgotten records, kept per segment id
// beside the key index so that measuring the store does not read every
// tombstone again while a segment is unchanged. Filled by the open-time
// index build and by measuring, kept in step by compaction (retired inputs
// removed, outputs added). Owns the map and its mutex; every operation holds
// the mutex only for its own short update. Touches no files.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace tq::store {

// Where a memory record's content came from, which decides a forgotten
// one's retention window and the figures it counts in.
enum class RecordOrigin : uint8_t {
  kMemory = 0,          // any other memory, saved by hand
  kConnectorChunk = 1,  // a piece read by a connector
  kCompressed = 2,      // compressed, so its provenance could not be read
};
inline constexpr size_t kRecordOriginCount = 3;

// The oldest and newest deleted_at seen for one origin.
struct DeletedAtRange {
  std::optional<uint64_t> oldest;
  std::optional<uint64_t> newest;

  void note(uint64_t deleted_at);
  bool operator==(const DeletedAtRange&) const = default;
};

struct ForgottenSegmentStats {
  uint64_t records = 0;          // forgotten records read (index entries marked deleted)
  uint64_t forgotten_bytes = 0;  // records that still hold content
  uint64_t stub_bytes = 0;       // stubs, other record types, unreadable records
  uint64_t unsorted_forgotten_bytes = 0;
  std::array<DeletedAtRange, kRecordOriginCount> deleted_at{};

  uint64_t total_bytes() const { return forgotten_bytes + stub_bytes + unsorted_forgotten_bytes; }
  bool operator==(const ForgottenSegmentStats&) const = default;
};

class SegmentStatsCache {
 public:
  std::optional<ForgottenSegmentStats> get(uint64_t segment_id) const;
  // Replaces any earlier value for the segment.
  void put(uint64_t segment_id, const ForgottenSegmentStats& stats);
  void remove(uint64_t segment_id);
  // Removes the retired segments and stores the new ones in one step.
  void update(std::span<const uint64_t> removed,
              const std::vector<std::pair<uint64_t, ForgottenSegmentStats>>& added);
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<uint64_t, ForgottenSegmentStats> map_;
};

}  // namespace tq::store
