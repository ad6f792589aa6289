// The hot and cold placement plan of a compaction pass: from the access
// tracker's read statistics, every live key gets a temperature and a cold
// flag; the pieces of one memory group and the chunks and source record of
// one connector file stay on one side; an optional byte budget caps the hot
// share by turning the coolest units cold. Reads the records of live memory
// and source keys through the shared record reader; writes nothing. The
// caller holds the store lock and the tracker's mutex.
#pragma once

#include <cstdint>

#include "store/access_tracker.h"
#include "store/dictionary.h"
#include "base/engine_error.h"
#include "store/file_system.h"
#include "store/key_index.h"
#include "store/placement_settings.h"
#include "store/record_documents.h"
#include "store/segment_measurement.h"

namespace tq::store {

struct PlacementPlan {
  ColdFlags cold;  // every key whose entry is not a tombstone
  bool cold_compression = false;
};

// A key's temperature at `now_ms`: recency in the window (1 just read, 0 at
// the window's end) plus one for every read after the first. A key is cold
// at 1 or below.
double key_temperature(const std::optional<AccessStat>& stat, const ObjectKey& key, uint64_t now_ms,
                       uint32_t cold_after_days);

// Fails with the first record-read error.
EngineResult<PlacementPlan> build_placement_plan(const fs::path& dir, const AccessTracker& tracker,
                                                 const KeyIndex& index, const DictionarySet& dictionaries,
                                                 const PlacementSettings& settings, const RecordDocuments& documents,
                                                 uint64_t now_ms, FileSystem& fsys);
EngineResult<PlacementPlan> build_placement_plan(const fs::path& dir, const AccessTracker& tracker,
                                                 const KeyIndex& index, const DictionarySet& dictionaries,
                                                 const PlacementSettings& settings, const RecordDocuments& documents, FileSystem& fsys);

}  // namespace tq::store
