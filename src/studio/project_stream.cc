/*
 * Adapts the sync client's project stream calls to the studio, passing on the session's identity
 * and returning a failed call's AccountError unchanged. An answered append counts as success even
 * when the entry was not added, so a caller must look at which alternative AppendAnswer holds. The
 * head from project_stream_head or from Appended has the type that the next append takes as
 * `after`.
 */
#include "studio/project_stream.h"

namespace tq::studio {

using account::AccountError;

Result<std::vector<ProjectEntry>, AccountError> fetch_project_entries(const FilesSession& session) {
  return sync_client::fetch_project_entries(session.identity);
}

Result<HeadFigures, AccountError> project_stream_head(const FilesSession& session) {
  TQ_ASSIGN_OR_RETURN(sync_client::ProjectStreamHead head, sync_client::project_stream_head(session.identity));
  // Negative counts become 0; a plain cast would turn -1 into 18446744073709551615.
  const auto count = [](int64_t v) { return v < 0 ? uint64_t{0} : static_cast<uint64_t>(v); };
  return HeadFigures{StreamHead{head.head_seq, head.head_hash}, count(head.entries_since_base),
                     count(head.bytes_since_base), head.block_bytes_used, head.block_quota_bytes};
}

Result<AppendAnswer, AccountError> post_project_entry(const FilesSession& session, const NewEntry& entry,
                                                      const crypto::Bytes& blob,
                                                      const std::optional<StreamHead>& after) {
  TQ_ASSIGN_OR_RETURN(sync_client::AppendOutcome outcome,
                      sync_client::post_project_entry(session.identity, entry.kind, entry.project_id, entry.op,
                                                      entry.manifest_id, static_cast<int64_t>(entry.block_count),
                                                      static_cast<int64_t>(entry.block_bytes), blob, after));
  switch (outcome.kind) {
    case sync_client::AppendOutcome::Kind::kAppended:
      return AppendAnswer(Appended{outcome.appended});
    // The answer carries no new head, so a caller must fetch the head or the entries again before
    // retrying with a current `after`.
    case sync_client::AppendOutcome::Kind::kConflict:
      return AppendAnswer(HeadMoved{});
    case sync_client::AppendOutcome::Kind::kBlocksMissing:
      return AppendAnswer(BlocksMissing{});
  }
  return AppendAnswer(HeadMoved{});
}

}  // namespace tq::studio
