// Applying one operation that another computer wrote: last writer wins on
// hybrid-clock times (an incoming time capped at the local clock plus one
// day), a fixed order of states breaking ties, and deletion final. Creates
// write the memory with its carried vector (or one embedded here again when
// the model differs), moves, approvals and the authoritative mark change an
// existing memory's state only, partitions are created and renamed, and
// tombstones delete (or leave a placeholder that refuses a later create).
// Nothing applied is journaled, and the read-only rule of shared partitions
// does not hold while an operation is applied. Two stream filters sit in
// front of the core: the personal stream leaves partitions shared with an
// organisation to that organisation's stream, and an organisation stream
// passes only what stays inside its partition.
//
// The caller holds the store exclusively (or owns a store it just opened);
// the sync lock is taken only to read or record a time and to copy the set
// of shared partitions, never across an engine operation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "base/object_key.h"
#include "engine/store.h"
#include "records/sync_records.h"

namespace tq::sync {

enum class ApplyOutcome { kCreated, kUpdated, kDeleted, kSkipped };

// Every outcome but Skipped counts as an applied operation.
inline bool counts_as_applied(ApplyOutcome outcome) { return outcome != ApplyOutcome::kSkipped; }

// How far an incoming time may run ahead of the local clock.
inline constexpr uint64_t kMaxClockLeadMs = 86'400'000;

// One operation, no stream filter (the snapshot restore's entry point).
// Config "sync is not enabled for this store" with sync off; Corrupt "sync
// op has a non-canonical key" for a key or id that is not exact upper-case
// ULID text. Errors of the engine operations are returned unchanged; what
// was committed before an error stays, and no time is recorded for it.
EngineResult<ApplyOutcome> apply_sync_ops(engine::Store& store, const records::SyncOp& op);

// The personal stream: operations touching a partition this computer shares
// with an organisation are Skipped.
EngineResult<ApplyOutcome> apply_personal_op(engine::Store& store, const records::SyncOp& op);

// The signed entry an organisation-stream operation came in.
struct EntryAuthor {
  std::string account;
  std::string device;
};

// The stream of one shared partition (its id text): only operations that
// stay inside it pass, connector content is never touched, and a create is
// written with the entry's account and device as its author.
EngineResult<ApplyOutcome> apply_org_op(engine::Store& store, std::string_view partition, const records::SyncOp& op,
                                        const std::optional<EntryAuthor>& author);

// Whether a failed operation must stop the step that applies it, so the
// same operation is tried again later, rather than be skipped for good: a
// store that cannot write (Io, RecoveryRequired) or an embedder that failed
// and may work next time. A synced vector of another width, and every other
// refusal, are skipped.
bool apply_failure_stops(const EngineError& error);

enum class SyncTimeKind { kMemory, kPartition };

// The time recorded for a memory key or partition id text; 0 for none.
uint64_t synced_time_of(engine::Store& store, SyncTimeKind kind, const std::string& id);
// Records the time (replacing the earlier one) and raises the clock floor
// to it; the caller saves the state after its batch.
void record_sync_time(engine::Store& store, SyncTimeKind kind, const std::string& id, uint64_t t);

// The partition an operation names, created as "synced <last 6 symbols>"
// (made unique) when it does not exist here; the default partition as it
// is. Corrupt "sync op names a malformed key" for a text that does not read.
EngineResult<ObjectKey> ensure_synced_partition(engine::Store& store, std::string_view partition);

// The two halves of a create: a key this store never saw, and a key that
// holds a live memory (only its partition, approval and authoritative mark
// follow the operation). `t` is already capped.
EngineResult<ApplyOutcome> apply_create(engine::Store& store, const records::SyncOp::Create& op, const ObjectKey& key);
EngineResult<ApplyOutcome> apply_state(engine::Store& store, const records::SyncOp::Create& op, const ObjectKey& key);

// Moves the live memories into the target as one write group, headers
// unchanged; missing, forgotten, non-data and already-placed keys are left
// out. Nothing is journaled here.
EngineStatus move_memories_to_partition(engine::Store& store, const std::vector<ObjectKey>& keys,
                                        const ObjectKey& target);

}  // namespace tq::sync
