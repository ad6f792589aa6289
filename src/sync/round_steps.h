// The store steps of a personal sync round: taking the round's position
// from the store, applying the entries a pull brought, starting a new
// history, collecting what is to be uploaded (pending journal operations,
// or the whole synced state as a base), recording a pushed head, and
// writing a position through to the store's cursor and "sync_seen.json".
// Also the step the sharing code runs before it shares a partition.
//
// Every step runs on the sync thread, a plain thread: never on an
// asynchronous runtime worker. The round holds the store (SharedStore's
// write side, holder kind sync) around every step that takes a Store&;
// apply_pulled_entries takes it itself, once for its first steps, once per
// chunk of at most 256 operations, once per entry to make it durable and
// once at the end to save and record, so tool calls run in between. The store's sync lock is only ever taken
// inside such a hold, briefly. An engine error becomes the account-state
// kind of AccountError with the engine error's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "account/account.h"
#include "account/account_error.h"
#include "base/engine_error.h"
#include "base/result.h"
#include "engine/shared_store.h"
#include "engine/store.h"
#include "state/sync_meta.h"
#include "sync/sync_position.h"

namespace tq::sync {

using account::AccountError;

// At most this many operations are applied per hold of the store.
inline constexpr size_t kApplyChunk = 256;
// Within a chunk, the operations of one step are applied while the full-text
// and vector index writes of the step before are made beside them.
inline constexpr size_t kIndexStep = 32;
// A pending batch covers at most this many distinct journaled ids.
inline constexpr size_t kPendingMaxIds = 2000;

// The position the store's cursor holds for this account, or a fresh one
// (no entry yet) for sync off, no cursor or another account's cursor.
// "Not signed in." without an account id. Store held.
Result<SyncPosition, AccountError> snapshot_sync_state(const account::Account& account, engine::Store& store);

// What applying a pull did: the operations counted as applied, and those
// passed over for good because they failed with an error that does not
// stop the step (each also one "tavelquorn: " line).
struct AppliedOps {
  uint64_t applied = 0;
  uint64_t skipped_failures = 0;
};

// Applies the pulled entries in log order through the personal-stream
// filter, turning sync on first when it is off, with the store's seeding
// left to collect_pending_ops (ensure_sync_seeded_after_pull). An
// operation that fails so that it must be tried again (apply_failure_stops:
// the store cannot write, or the embedder failed) ends the step with
// "applying sync entry <seq>: <error>"; the position then stays before that entry, and the next round
// pulls it again. Every other failure skips the one operation. After each
// entry its operations are made durable and the position advanced; the
// position (and the state with it) is recorded once, when the step ends or
// stops, for the entries made durable. Called without the store held;
// takes it itself.
Result<AppliedOps, AccountError> apply_pulled_entries(const account::Account& account, engine::SharedStore& shared,
                                                      SyncPosition& position, const PulledEntries& pulled);

// The service has no history for the account, or replaced the one this
// computer followed: the old first hash is retired (the newest 32 kept),
// the position starts over at 0 above the highest roster position seen, the
// journal is rebuilt from the whole store, and the seen record restarts.
// Store held.
Status<AccountError> start_new_history(const account::Account& account, engine::Store& store,
                                       SyncPosition& position);

// The personal stream's pending operations after `after` (0, or the upto
// of a batch collected before and not yet pushed), at most kPendingMaxIds
// ids, after the reseed the state may owe. None when nothing is to be sent;
// lines that yield no operation are acknowledged at once, unless a batch
// not yet pushed comes before them. Store held.
Result<std::optional<PendingUpload>, AccountError> collect_pending_ops(engine::Store& store, uint64_t after);

// Which partitions are kept local, shared or taken back: what decides which
// operations the personal stream carries. Store held.
state::SyncScope stream_scope(engine::Store& store);

// The whole synced state as a base, every tombstone included; none while
// any partition is kept local-only. Store held.
Result<std::optional<PendingUpload>, AccountError> collect_base_ops(engine::Store& store);

// After an upload: the journal acknowledged up to the upload's upto, then
// the position moved to the pushed head, and the store's cursor with it.
// When acknowledging fails, neither changes. Nothing is saved: every save
// of the state writes the recorded time of every key with it, so a round
// records its position (record_sync_position) once after its pushes, not
// once per entry. A crash before that record loses nothing, and sends
// nothing twice that any crash would not: the state was open, so the next
// open reseeds (every synced record journaled again), and the pull takes
// the entries after the saved cursor, this computer's own among them.
// Store held.
Status<AccountError> record_pushed_head(const account::Account& account, engine::Store& store,
                                        SyncPosition& position, const PendingUpload& upload, const PushedHead& head);

// The store's personal cursor replaced by the position, and
// "sync_seen.json" moved forward (or replaced for another history). Store
// held.
Status<AccountError> record_sync_position(const account::Account& account, engine::Store& store,
                                          const SyncPosition& position);

// A partition about to be shared leaves local-only; a text that is not a
// ULID, or a partition that is not local-only, changes nothing. Store held.
EngineStatus clear_local_only_for_shared(engine::Store& store, std::string_view partition);

// The account-state kind with the engine error's text.
AccountError state_error(const EngineError& error);

}  // namespace tq::sync
