// Records of the custom tavelquorn/<verb> administration methods that have
// typed parameters and answers, and the JSON form of the records other
// answers and state files carry (RecentForget, KnownClient, KeysReport).
// They are not tools and publish no schema.
#pragma once

#include "catalogue/record_meta.h"

namespace tq::catalogue {

struct SetAuthoritativeAdminParams {
  std::string key;
  bool authoritative = false;
};

// Both fields are required although `authoritative` has an initializer, so a call has to state
// true or false and cannot clear the mark merely by leaving the field out.
TQ_RECORD(SetAuthoritativeAdminParams, kParams, "")
TQ_FIELDS(TQ_FIELD(key).required(), TQ_FIELD(authoritative).required())

struct InboxListAdminParams {
  // Holds 100 until a call supplies a number. The field table attaches no check, so this record
  // sets no bounds on it.
  uint64_t limit = 100;
};

TQ_RECORD(InboxListAdminParams, kParams, "")
TQ_FIELDS(TQ_FIELD(limit))

struct InboxApproveAdminParams {
  std::string key;
};

TQ_RECORD(InboxApproveAdminParams, kParams, "")
TQ_FIELDS(TQ_FIELD(key).required())

// Refuses retain 0: pruning runs after the snapshot is written, so 0 would
// delete the new snapshot too and leave no backup while reporting success.
std::optional<std::string> refuse_zero_retain(const Json& value);

// Names where the snapshot goes and how many are kept. The two paths have no default and must come
// with the call.
struct BackupSnapshotAdminParams {
  std::string dest;
  std::string key_file;
  uint64_t retain = 7;  // at least 1
};

// The check belongs to `retain` alone: a call that sends 0 is refused with a message, while one
// that leaves the field out keeps 7.
TQ_RECORD(BackupSnapshotAdminParams, kParams, "")
TQ_FIELDS(TQ_FIELD(dest).required(), TQ_FIELD(key_file).required(), TQ_FIELD(retain).check(&refuse_zero_retain))

struct CompactAdminParams {
  // Starts true while `selective` starts false, so a call turns refitting off only by sending
  // false.
  bool refit_codebook = true;
  // Optional rather than a plain number, so that a call that leaves it out can be told from one
  // that sends 0.
  std::optional<uint64_t> retention_days;             // none: the pass's 30-day default
  // 720 hours is 30 days. The field table attaches no check for the range, so the method that
  // reads this has to apply it.
  std::optional<uint64_t> connector_retention_hours;  // the method accepts 1 to 720
  bool selective = false;
};

TQ_RECORD(CompactAdminParams, kParams, "")
TQ_FIELDS(TQ_FIELD(refit_codebook), TQ_FIELD(retention_days), TQ_FIELD(connector_retention_hours),
          TQ_FIELD(selective))

struct ReclaimAdminParams {
  // The answer repeats this flag and chooses its sentence by it.
  bool include_memories = false;
};

TQ_RECORD(ReclaimAdminParams, kParams, "")
TQ_FIELDS(TQ_FIELD(include_memories))

struct ForgetConnectorAdminParams {
  std::string connector_id;
};

TQ_RECORD(ForgetConnectorAdminParams, kParams, "")
TQ_FIELDS(TQ_FIELD(connector_id).required())

struct StopAdminResult {
  // Starts true, so an answer built with no further change already reports the stop.
  bool stopping = true;
};

TQ_RECORD(StopAdminResult, kResult, "")
TQ_FIELDS(TQ_FIELD(stopping))

struct SetAuthoritativeAdminResult {
  // Starts false, so the code that fills the answer has to set it when the key matched.
  bool found = false;
};

TQ_RECORD(SetAuthoritativeAdminResult, kResult, "")
TQ_FIELDS(TQ_FIELD(found))

struct PendingItemOut {
  std::string key;
  std::string text;
  std::vector<std::string> tags;
  std::string created_at;  // RFC 3339 UTC, whole seconds
};

// `tags` is not marked omit_empty, unlike `chunk_keys` in RecentForget, so the two tables treat an
// empty list differently.
TQ_RECORD(PendingItemOut, kResult, "")
TQ_FIELDS(TQ_FIELD(key), TQ_FIELD(text), TQ_FIELD(tags), TQ_FIELD(created_at))

struct InboxListAdminResult {
  std::vector<PendingItemOut> items;
};

TQ_RECORD(InboxListAdminResult, kResult, "")
TQ_FIELDS(TQ_FIELD(items))

struct InboxApproveAdminResult {
  bool found = false;
};

TQ_RECORD(InboxApproveAdminResult, kResult, "")
TQ_FIELDS(TQ_FIELD(found))

struct BackupSnapshotAdminResult {
  std::string snapshot_id;
  // Written and reused blobs are counted apart, so a snapshot that mostly repeats an earlier one
  // shows a small first number and a large second one.
  uint64_t blobs_written = 0;
  uint64_t blobs_reused = 0;
  uint64_t bytes_written = 0;
  uint64_t pruned_snapshots = 0;
  uint64_t blobs_garbage_collected = 0;
  bool contains_unrestorable_compaction_output = false;
};

TQ_RECORD(BackupSnapshotAdminResult, kResult, "")
TQ_FIELDS(TQ_FIELD(snapshot_id), TQ_FIELD(blobs_written), TQ_FIELD(blobs_reused), TQ_FIELD(bytes_written),
          TQ_FIELD(pruned_snapshots), TQ_FIELD(blobs_garbage_collected),
          TQ_FIELD(contains_unrestorable_compaction_output))

struct CompactAdminResult {
  bool compacted = false;
  uint64_t relocated = 0;
  bool codebook_refit = false;
  bool has_codebook = false;
  // Read it together with `has_codebook`: 0 is also the starting value, so the number alone does
  // not show whether a codebook exists.
  uint32_t codebook_version = 0;
};

TQ_RECORD(CompactAdminResult, kResult, "")
TQ_FIELDS(TQ_FIELD(compacted), TQ_FIELD(relocated), TQ_FIELD(codebook_refit), TQ_FIELD(has_codebook),
          TQ_FIELD(codebook_version))

struct ReclaimAdminResult {
  bool compacted = false;
  uint64_t relocated = 0;
  // `message` is chosen by this same flag, so set both from one value or the sentence will
  // contradict the field.
  bool include_memories = false;
  // Pairs with the next field: 5000 before and 1200 after means 3800 bytes were freed. Both are
  // unsigned, so compare them before subtracting.
  uint64_t forgotten_content_bytes_before = 0;
  uint64_t forgotten_content_bytes_after = 0;
  // Has no matching count from before the pass, so the amount freed cannot be worked out for
  // memories from this record.
  uint64_t forgotten_memory_content_bytes_after = 0;
  std::string message;  // reclaim_message(include_memories)
};

TQ_RECORD(ReclaimAdminResult, kResult, "")
TQ_FIELDS(TQ_FIELD(compacted), TQ_FIELD(relocated), TQ_FIELD(include_memories),
          TQ_FIELD(forgotten_content_bytes_before), TQ_FIELD(forgotten_content_bytes_after),
          TQ_FIELD(forgotten_memory_content_bytes_after), TQ_FIELD(message))

// The fixed sentence of ReclaimAdminResult's message.
std::string_view reclaim_message(bool include_memories);

// What the forget-connector operation returns.
struct ForgetConnectorOutcome {
  bool was_registered = false;
  uint64_t records_tombstoned = 0;
};

TQ_RECORD(ForgetConnectorOutcome, kResult, "")
TQ_FIELDS(TQ_FIELD(was_registered), TQ_FIELD(records_tombstoned))

struct ForgetConnectorAdminResult {
  // Repeats the two fields of ForgetConnectorOutcome in a type of its own; a field added to one
  // does not reach the other.
  bool was_registered = false;
  uint64_t records_tombstoned = 0;
};

TQ_RECORD(ForgetConnectorAdminResult, kResult, "")
TQ_FIELDS(TQ_FIELD(was_registered), TQ_FIELD(records_tombstoned))

enum class ForgetKind : uint8_t { kForget, kPartitionArchive };
// The words stand in enumerator order, so a new enumerator needs its word at the same position.
TQ_WORD_ENUM(ForgetKind, "", "forget", "partition_archive");

// kPending comes first and is also KnownClient's default, so a newly built client record is
// neither allowed nor blocked.
enum class Decision : uint8_t { kPending, kAllowed, kBlocked };
TQ_WORD_ENUM(Decision, "", "pending", "allowed", "blocked");

// One undoable forget.
struct RecentForget {
  std::string key;  // for partition_archive: the partition id
  std::vector<std::string> chunk_keys;
  uint64_t deleted_at_unix_ms = 0;
  // Decides how `key` is to be read, so code that undoes a forget has to look at it first.
  ForgetKind kind = ForgetKind::kForget;
  std::string partition_id;
  std::optional<std::string> client;
  std::optional<std::string> mode;
  std::optional<std::string> restore_supersedes;
};

// Only `chunk_keys` is marked omit_empty, which keeps an empty list out of the JSON.
TQ_RECORD(RecentForget, kResult, "")
TQ_FIELDS(TQ_FIELD(key), TQ_FIELD(chunk_keys).omit_empty(), TQ_FIELD(deleted_at_unix_ms), TQ_FIELD(kind),
          TQ_FIELD(partition_id), TQ_FIELD(client), TQ_FIELD(mode), TQ_FIELD(restore_supersedes))

// One MCP client the daemon has seen.
struct KnownClient {
  std::string name;
  std::optional<std::string> host_exe;
  uint64_t first_seen_unix_ms = 0;
  // Milliseconds since the Unix epoch, like `first_seen_unix_ms`; both stay 0 until they are set.
  uint64_t last_seen_unix_ms = 0;
  Decision decision = Decision::kPending;
  std::optional<std::string> token_label;
};

TQ_RECORD(KnownClient, kResult, "")
TQ_FIELDS(TQ_FIELD(name), TQ_FIELD(host_exe), TQ_FIELD(first_seen_unix_ms), TQ_FIELD(last_seen_unix_ms),
          TQ_FIELD(decision), TQ_FIELD(token_label))

// The counts of one pass over the synced key list.
struct KeysReport {
  uint64_t pulled = 0;
  uint64_t pushed = 0;
  uint64_t withdrawn = 0;
  uint64_t kept_local = 0;
  uint64_t conflicts = 0;
  uint64_t skipped = 0;
  bool send_held = false;
};

TQ_RECORD(KeysReport, kResult, "")
TQ_FIELDS(TQ_FIELD(pulled), TQ_FIELD(pushed), TQ_FIELD(withdrawn), TQ_FIELD(kept_local), TQ_FIELD(conflicts),
          TQ_FIELD(skipped), TQ_FIELD(send_held))

}  // namespace tq::catalogue
