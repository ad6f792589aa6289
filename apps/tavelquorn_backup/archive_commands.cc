/*
 * Makes a backup key file and prints what a backup destination's manifest records. Both commands
 * hand a failure back as a ToolError for the caller to print, and write their result only once the
 * step that can fail has succeeded. The listing sends doubts about the manifest to err and the
 * snapshot lines to out, and a warning does not turn the result into a failure.
 */
#include "archive_commands.h"

#include <ostream>

#include "backup/backup_key.h"
#include "backup/manifest.h"
#include "backup/manifest_seal.h"
#include "backup/snapshot_seen.h"
#include "backup/snapshot_summary.h"

namespace tq::backup_tool {

ToolStatus keygen_command(const std::string& key_file, std::ostream& out) {
  if (auto made = backup::backup_keygen(key_file, store::FileSystem::real()); !made.ok()) return make_err(ToolError(made.error()));
  out << "Generated a new backup encryption key at " << key_file
      << " (owner-only permissions on Unix). Keep it safe and back it up separately from the snapshots it encrypts; "
         "losing this file makes every snapshot encrypted with it permanently unrecoverable.\n";
  return {};
}

ToolStatus list_command(const std::string& dest, std::ostream& out, std::ostream& err) {
  auto manifest = backup::read_backup_manifest(dest);
  if (!manifest.ok()) return make_err(ToolError(manifest.error()));
  // Without the key the seal cannot be checked, only whether there is one
  // and whether the manifest is the one this computer wrote.
  for (const std::string& mismatch : backup::destination_mismatches(dest, *manifest))
    err << "warning: " << mismatch << "; do not restore from it before checking it\n";
  if (!manifest->snapshots.empty() && !manifest->seal)
    err << "warning: " << backup::unsealed_manifest_warning(dest) << "\n";
  const std::vector<backup::SnapshotSummary> summaries = backup::snapshot_summaries(*manifest);
  if (summaries.empty()) {
    out << "No snapshots at " << dest << " yet.\n";
    return {};
  }
  out << "Snapshots at " << dest << " (oldest first):\n";
  for (const backup::SnapshotSummary& s : summaries) {
    out << "  " << s.id << "  (" << s.created_at << ")" << (s.degraded ? "  DEGRADED" : "");
    // Three states: no value means the summary cannot tell, true marks compaction output, and
    // false adds no text. The empty case has to be tested first, because the next branch
    // dereferences the optional.
    if (!s.contains_compaction_output) {
      out << "  COMPACTED STATUS UNKNOWN (pre-dates this check; restore is unaffected)";
    } else if (*s.contains_compaction_output) {
      out << "  COMPACTED (restores via certified path)";
    }
    out << " ;  " << s.blob_count << " blob(s), " << s.compressed_encrypted_bytes << " byte(s) compressed+encrypted ("
        << s.plaintext_bytes << " byte(s) plaintext)\n";
  }
  // back() needs a non-empty list, which the early return above ensures; the last summary is the
  // newest because the list runs oldest first.
  out << "\nNewest snapshot: " << summaries.back().id << " at " << summaries.back().created_at << ".\n";
  return {};
}

}  // namespace tq::backup_tool
