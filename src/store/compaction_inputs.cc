/*
 * Gives each sealed segment an input class from its measurement, then cuts the classed list to the
 * byte budget. select_compaction_inputs runs the chain: the many-small verdict is reached once
 * over the whole set, each segment is classed with it, and the budget step ranks and trims the
 * result. Nothing is kept between calls, and both lists of the choice come back ascending by id
 * whatever order the ids arrived in.
 */
#include "store/compaction_inputs.h"

#include <algorithm>

namespace tq::store {

namespace {

using u128 = unsigned __int128;

const SegmentMeasurement* find(const SegmentMeasurements& m, uint64_t id) {
  auto it = m.find(id);
  return it == m.end() ? nullptr : &it->second;
}

// Sticks at the maximum because a wrapped sum would look small and slip under the budget.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

// Filled by position, so reordering the fields of CompactionSettings would silently change what
// these numbers mean.
CompactionSettings report_compaction_settings() {
  return CompactionSettings{0x400000, 8, 0x10000000, 70, 30, 1};
}

int input_sort_rank(InputClass c) {
  switch (c) {
    case InputClass::kPurgeDue: return 0;
    case InputClass::kUnindexed: return 1;
    default: return 2;
  }
}

bool many_small_segments(std::span<const uint64_t> sealed_ids, const SegmentMeasurements& measurements,
                         const CompactionSettings& settings) {
  uint64_t small = 0;
  for (uint64_t id : sealed_ids) {
    const SegmentMeasurement* m = find(measurements, id);
    if (m ? m->payload_bytes < settings.small_segment_bytes : settings.small_segment_bytes != 0) ++small;
  }
  // A minimum of 0 makes this true even for an empty list.
  return small >= settings.min_small_segments;
}

// The first matching test wins, so their order decides the class of a segment that fits several.
std::optional<InputClass> classify_compaction_input(uint64_t segment_id, const SegmentMeasurements& measurements,
                                                    const CompactionSettings& settings, bool many_small) {
  const SegmentMeasurement* m = find(measurements, segment_id);
  if (settings.selective == 1 && m && m->purge_due) return InputClass::kPurgeDue;
  if (!m || m->indexed_records == 0) return InputClass::kUnindexed;
  const u128 kept = m->kept_bytes();
  // Multiplied in 128 bits so large byte counts cannot overflow. With a payload of 1000 and a
  // target of 70, 699 kept bytes are sparse (69900 < 70000) and 700 are not.
  if (kept * 100 < static_cast<u128>(m->payload_bytes) * settings.live_target_percent) return InputClass::kSparse;
  if (many_small && m->payload_bytes < settings.small_segment_bytes) return InputClass::kManySmall;
  // With nothing kept, the next test would compare against 0, fail, and class the segment as
  // misplaced.
  if (kept == 0) return std::nullopt;
  if (static_cast<u128>(m->misplaced_bytes) * 100 < kept * settings.misplaced_percent) return std::nullopt;
  return InputClass::kMisplaced;
}

std::vector<std::pair<uint64_t, InputClass>> choose_compaction_inputs(std::span<const uint64_t> sealed_ids,
                                                                      const SegmentMeasurements& measurements,
                                                                      const CompactionSettings& settings) {
  std::vector<uint64_t> ids(sealed_ids.begin(), sealed_ids.end());
  std::sort(ids.begin(), ids.end());
  const bool many_small = many_small_segments(ids, measurements, settings);
  std::vector<std::pair<uint64_t, InputClass>> out;
  for (uint64_t id : ids)
    if (auto c = classify_compaction_input(id, measurements, settings, many_small)) out.emplace_back(id, *c);
  return out;
}

InputChoice apply_relocation_budget(const std::vector<std::pair<uint64_t, InputClass>>& classed,
                                    const SegmentMeasurements& measurements, uint64_t max_relocated_bytes) {
  InputChoice choice;
  if (max_relocated_bytes == 0) {
    for (const auto& [id, c] : classed) choice.taken.push_back(id);
  } else {
    auto order = classed;
    // Breaking ties by id leaves no two distinct segments equal, so the unstable sort still gives
    // one fixed order.
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
      int ra = input_sort_rank(a.second), rb = input_sort_rank(b.second);
      return ra != rb ? ra < rb : a.first < b.first;
    });
    uint64_t total = 0;
    bool first = true;
    for (const auto& [id, c] : order) {
      const SegmentMeasurement* m = find(measurements, id);
      uint64_t candidate = saturating_add(total, m ? m->relocation_cost() : 0);
      // Passes over a segment that does not fit but keeps looking for smaller ones: with a budget
      // of 100 and costs 60, 50 and 30, the first and third are taken (90) and the second waits.
      // If the first alone exceeds the budget, every later one is deferred, even at cost 0.
      if (!first && candidate > max_relocated_bytes) {
        choice.deferred.push_back(id);
        continue;
      }
      first = false;
      choice.taken.push_back(id);
      total = candidate;
    }
  }
  std::sort(choice.taken.begin(), choice.taken.end());
  std::sort(choice.deferred.begin(), choice.deferred.end());
  return choice;
}

InputChoice select_compaction_inputs(std::span<const uint64_t> sealed_ids, const SegmentMeasurements& measurements,
                                     const std::optional<CompactionSettings>& settings) {
  if (!settings) {
    InputChoice all;
    all.taken.assign(sealed_ids.begin(), sealed_ids.end());
    std::sort(all.taken.begin(), all.taken.end());
    return all;
  }
  return apply_relocation_budget(choose_compaction_inputs(sealed_ids, measurements, *settings), measurements,
                                 settings->max_relocated_bytes);
}

}  // namespace tq::store
