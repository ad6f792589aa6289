// Warming a just-opened store's segment mappings, so that the first searches
// after an open cost what later ones do: every segment the handle cache can
// hold, newest first, is mapped through the cache and its pages touched. The
// store lock is held (for reading) only to map one segment at a time; the
// touching runs without it. Run on a background thread; callers set its
// priority.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/shared_store.h"

namespace tq::engine {

struct MappingWarmup {
  uint64_t segments = 0;
  uint64_t bytes = 0;
};

// Segments that cannot be opened or mapped (a compaction may have retired
// them meanwhile) are passed over: warming only saves time later.
MappingWarmup warm_segment_mappings(SharedStore& shared, const std::atomic<bool>* stop = nullptr);

}  // namespace tq::engine
