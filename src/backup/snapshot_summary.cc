/*
 * Builds the listing of a destination's snapshots by looking up each snapshot's blob references in
 * the manifest's blob map and adding up their sizes.
 */
#include "backup/snapshot_summary.h"

namespace tq::backup {

std::vector<SnapshotSummary> snapshot_summaries(const Manifest& manifest) {
  std::vector<SnapshotSummary> out;
  out.reserve(manifest.snapshots.size());
  for (const SnapshotEntry& snapshot : manifest.snapshots) {
    SnapshotSummary summary;
    summary.id = snapshot.id;
    summary.created_at = snapshot.created_at;
    summary.degraded = snapshot.degraded;
    summary.contains_compaction_output = snapshot.contains_unrestorable_compaction_output;
    for (const std::string& name : snapshot.blob_refs) {
      // Each snapshot counts its blobs in full: a 100-byte blob shared by two snapshots adds 100
      // to both, so summing summaries can exceed what is stored.
      auto found = manifest.blobs.find(name);
      if (found == manifest.blobs.end()) continue;
      summary.blob_count += 1;
      summary.compressed_encrypted_bytes += found->second.compressed_encrypted_bytes;
      summary.plaintext_bytes += found->second.plaintext_bytes;
    }
    out.push_back(std::move(summary));
  }
  return out;
}

}  // namespace tq::backup
