// Which sealed segments a compaction rewrites now and which wait: the
// CompactionSettings record, the input class of each segment from its
// measurement (purge due, unindexed, sparse, one of many small ones,
// misplaced), and the cut of the classed segments to a per-pass budget of
// bytes to copy. The same rule tells a pass whether it is warranted at all.
// Pure functions over measurements.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "store/segment_measurement.h"

namespace tq::store {

struct CompactionSettings {
  uint64_t small_segment_bytes = 4194304;
  uint64_t min_small_segments = 8;
  uint64_t max_relocated_bytes = 268435456;  // 0: no budget
  uint8_t live_target_percent = 70;
  uint8_t misplaced_percent = 30;
  uint8_t selective = 1;  // segments with a forgotten record due for purge come first

  bool operator==(const CompactionSettings&) const = default;
};

// The settings the storage report passes (it uses only the live target).
CompactionSettings report_compaction_settings();

enum class InputClass : uint8_t {
  kPurgeDue = 1,
  kUnindexed = 2,
  kSparse = 3,
  kManySmall = 4,
  kMisplaced = 5,
};

// Purge-due segments first, then unindexed ones, then the rest.
int input_sort_rank(InputClass c);

// At least min_small_segments of the sealed segments are small (payload
// below small_segment_bytes; a segment without a measurement counts as small
// whenever small_segment_bytes is not 0).
bool many_small_segments(std::span<const uint64_t> sealed_ids, const SegmentMeasurements& measurements,
                         const CompactionSettings& settings);

std::optional<InputClass> classify_compaction_input(uint64_t segment_id, const SegmentMeasurements& measurements,
                                                    const CompactionSettings& settings, bool many_small);

// The classed segments as (id, class), ascending by id.
std::vector<std::pair<uint64_t, InputClass>> choose_compaction_inputs(std::span<const uint64_t> sealed_ids,
                                                                      const SegmentMeasurements& measurements,
                                                                      const CompactionSettings& settings);

struct InputChoice {
  std::vector<uint64_t> taken;     // ascending
  std::vector<uint64_t> deferred;  // ascending

  bool operator==(const InputChoice&) const = default;
};

// Walks the classed segments by rank, then id, taking each while the running
// relocation cost stays within the budget (the first one always); 0 takes all.
InputChoice apply_relocation_budget(const std::vector<std::pair<uint64_t, InputClass>>& classed,
                                    const SegmentMeasurements& measurements, uint64_t max_relocated_bytes);

// Without settings every sealed segment is taken; otherwise the classes and
// the budget decide.
InputChoice select_compaction_inputs(std::span<const uint64_t> sealed_ids, const SegmentMeasurements& measurements,
                                     const std::optional<CompactionSettings>& settings);

}  // namespace tq::store
