// The store's sync operations that reach past one journal append: the
// journal head, acknowledging an upload (which compacts the journal), saving
// the state, and replacing the personal cursor. Each takes the store's sync
// lock only for its short state step, never while it rewrites the journal,
// and never around anything that journals.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/engine_error.h"
#include "engine/store.h"
#include "state/sync_meta.h"

namespace tq::sync {

class JournalSyncState;

// Runs fn on the store's sync state under the sync lock; false, without
// running it, when sync is off. fn must not journal or take the lock again.
bool with_journal_state(engine::Store& store, const std::function<void(JournalSyncState&)>& fn);

// Config "sync is not enabled for this store".
EngineError sync_not_enabled();

// Whether the store has its sync state loaded.
bool sync_enabled(engine::Store& store);

// The s of the last line appended, or the highest acknowledgement when that
// is larger; 0 with sync off.
uint64_t journal_head_seq(engine::Store& store);

// Records that a stream (the personal one when `partition` is none) has
// every line up to `upto`, and drops the lines that every stream has. The
// caller holds the store exclusively, so no append falls between the
// journal's read and its rewrite. Does nothing with sync off.
EngineStatus ack_sync_upload(engine::Store& store, const std::optional<std::string>& partition, uint64_t upto);
// The same without the save: the state is left dirty for a save the caller
// makes at once (the round records its position right after, and one write
// of the state then carries both; a crash before it leaves the old
// acknowledgement, so nothing is lost, at worst pulled back once).
EngineStatus ack_sync_upload_unsaved(engine::Store& store, const std::optional<std::string>& partition,
                                     uint64_t upto);

// Saves the state when it is dirty; does nothing with sync off.
EngineStatus save_sync_meta_locked(engine::Store& store);

// Closes the state cleanly in a process that ends without destroying the
// store (the daemon's orderly stop): saves it and gives up the open marker,
// so that the next open owes no reseed. Does nothing with sync off.
EngineStatus close_sync_state_locked(engine::Store& store);

// Replaces the personal cursor and saves; Config "sync is not enabled for
// this store" with sync off.
EngineStatus set_sync_cursor(engine::Store& store, state::SyncCursorMeta cursor);
// The same without the save: the state is left dirty for a save the caller
// makes later (see record_pushed_head).
EngineStatus set_sync_cursor_unsaved(engine::Store& store, state::SyncCursorMeta cursor);

}  // namespace tq::sync
