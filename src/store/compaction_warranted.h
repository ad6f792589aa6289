// The first question of a compaction pass: is a pass warranted at all? The
// sealed segments are measured and classed with the compaction input rule,
// and a due codebook refit counts too; a measurement taken with the daemon's
// default retentions is handed back so the storage figures can reuse it.
// Reads segment files (framing bytes, forgotten records); writes nothing but
// the key index's classification cache. The caller holds the store lock.
#pragma once

#include <cstdint>
#include <optional>

#include "store/compaction_inputs.h"
#include "store/file_system.h"
#include "store/key_index.h"
#include "store/placement_plan.h"
#include "store/purge_rule.h"
#include "store/record_documents.h"
#include "store/segment_measurement.h"
#include "store/storage_report.h"
#include "vector/codebook.h"
#include "vector/training_vectors.h"

namespace tq::store {

// The store's own codebook (null without one) and its sidecar's vector count.
struct InMemoryCodebookState {
  const vector::Codebook* codebook = nullptr;
  uint64_t vector_count = 0;
};

struct WarrantedCheck {
  bool warranted = false;
  // Kept only when measured with the default retentions (30 days, connector
  // retention on at one day).
  std::optional<SegmentMeasurements> measurements;
  uint64_t segment_files = 0;
  uint64_t sealed_segments = 0;
  uint64_t reference_time_ms = 0;
};

// Whether a codebook refit is due by the counts alone: never without
// options, always without in-memory state.
bool codebook_refit_due(const std::optional<vector::RefitOptions>& refit,
                        const std::optional<InMemoryCodebookState>& state);

WarrantedCheck compaction_warranted(const fs::path& dir, uint64_t active_segment_id, const KeyIndex& index,
                                    const std::optional<vector::RefitOptions>& refit, const PurgeParameters& purge,
                                    const std::optional<CompactionSettings>& settings, const PlacementPlan* plan,
                                    const std::optional<InMemoryCodebookState>& state,
                                    const RecordDocuments& documents, uint64_t now_ms, FileSystem& fsys);

// The storage figures from the check's measurements at its reference time;
// none when the check kept no measurements (the store's figures are then
// cleared).
std::optional<StorageReport> storage_figures_from_measurements(const WarrantedCheck& check, const KeyIndex& index,
                                                               const CompactionSettings& settings,
                                                               const std::optional<TombstoneDetail>& detail);

}  // namespace tq::store
