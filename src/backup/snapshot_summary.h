// One line per snapshot of a destination, for listing it: what the
// manifest says of the snapshot and the sizes of the blobs it needs. Pure:
// reads the manifest value it is given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backup/manifest.h"

namespace tq::backup {

struct SnapshotSummary {
  std::string id;
  std::string created_at;
  // Over the snapshot's blob references that the blob map holds; a
  // reference missing from the map counts nothing.
  uint64_t blob_count = 0;
  uint64_t compressed_encrypted_bytes = 0;
  uint64_t plaintext_bytes = 0;
  bool degraded = false;
  // None for a snapshot written before the flag was recorded.
  std::optional<bool> contains_compaction_output;
};

// One summary per snapshot, in manifest order (oldest first).
std::vector<SnapshotSummary> snapshot_summaries(const Manifest& manifest);

}  // namespace tq::backup
