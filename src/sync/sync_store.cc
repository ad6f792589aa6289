/*
 * Reaches the store's sync state through with_journal_state and builds the acknowledgement, save,
 * close and cursor operations on it. An acknowledgement takes the lock twice: first to work out
 * which lines every stream has, then, after any rewrite of the file, to apply the result. The
 * value low and the optional rewritten lines carry the decision from the first step to the second.
 * The unsaved forms only mark the state dirty; their saving counterparts call them and then
 * save_sync_meta_locked.
 */
#include "sync/sync_store.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

#include "sync/journal_file.h"
#include "sync/sync_state.h"

namespace tq::sync {

bool with_journal_state(engine::Store& store, const std::function<void(JournalSyncState&)>& fn) {
  bool ours = false;
  const bool on = store.with_sync_state([&](engine::SyncState& state) {
    // A sync state of another type counts as sync off: fn is not run and the result is false.
    if (auto* journal = dynamic_cast<JournalSyncState*>(&state)) {
      ours = true;
      fn(*journal);
    }
  });
  return on && ours;
}

EngineError sync_not_enabled() { return EngineError::config("sync is not enabled for this store"); }

bool sync_enabled(engine::Store& store) {
  return with_journal_state(store, [](JournalSyncState&) {});
}

uint64_t journal_head_seq(engine::Store& store) {
  uint64_t head = 0;
  // next_seq is the number the next line will get, so 8 here means a head of 7.
  with_journal_state(store, [&](JournalSyncState& s) { head = s.next_seq - 1; });
  return head;
}

EngineStatus ack_sync_upload(engine::Store& store, const std::optional<std::string>& partition, uint64_t upto) {
  TQ_TRY(ack_sync_upload_unsaved(store, partition, upto));
  return save_sync_meta_locked(store);
}

EngineStatus ack_sync_upload_unsaved(engine::Store& store, const std::optional<std::string>& partition,
                                     uint64_t upto) {
  // The acknowledgement is decided first and taken only once a due rewrite
  // succeeded, so that a failed one changes neither the journal nor the
  // acknowledgements.
  const auto acked_of = [&](const std::string& id, const state::SharedMeta& shared) {
    return partition && *partition == id ? std::max(shared.acked, upto) : shared.acked;
  };
  uint64_t low = 0;
  std::optional<std::vector<JournalLine>> rewritten;
  if (!with_journal_state(store, [&](JournalSyncState& s) {
        // The lowest acknowledgement over all streams, as if this one were already applied. With
        // personal 10 and shared streams A at 4 and B at 6, acknowledging A up to 9 gives min(10,
        // 9, 6) = 6, so lines up to 6 can go.
        low = partition ? s.meta.personal_acked : std::max(s.meta.personal_acked, upto);
        for (const auto& [id, shared] : s.meta.shared) low = std::min(low, acked_of(id, shared));
        const size_t dropped = static_cast<size_t>(
            std::count_if(s.lines.begin(), s.lines.end(), [&](const JournalLine& line) { return line.s <= low; }));
        const size_t kept = s.lines.size() - dropped;
        // Lines already gone from s.lines but still in the file, plus those going now. From 0 with
        // 10 lines, dropping 4 leaves 6 and 4 < 6, so no rewrite; dropping 2 more makes 6 against
        // 4 kept, and the file is rewritten with those 4.
        const size_t acked_in_file = s.acked_in_file + dropped;
        // Lines at or below the acknowledgements are never read again, so
        // the file keeps them until they are as many as the lines kept: a
        // long upload then rewrites it a few times, not once per batch.
        if (acked_in_file > 0 && acked_in_file >= kept) {
          rewritten.emplace();
          rewritten->reserve(kept);
          for (const JournalLine& line : s.lines)
            if (line.s > low) rewritten->push_back(line);
        }
      }))
    return {};

  if (rewritten) TQ_TRY(rewrite_sync_journal(store.dir(), *rewritten, store.file_system()));
  with_journal_state(store, [&](JournalSyncState& s) {
    if (partition) {
      // A partition without a shared entry is not added. The max keeps a late, smaller upto from
      // moving an acknowledgement back.
      if (auto found = s.meta.shared.find(*partition); found != s.meta.shared.end())
        found->second.acked = std::max(found->second.acked, upto);
    } else {
      s.meta.personal_acked = std::max(s.meta.personal_acked, upto);
    }
    s.dirty = true;
    const size_t before = s.lines.size();
    // Uses the same low as the first step, so the lines left in memory match those written to the
    // file.
    std::erase_if(s.lines, [&](const JournalLine& line) { return line.s <= low; });
    s.acked_in_file = rewritten ? 0 : s.acked_in_file + (before - s.lines.size());
  });
  return {};
}

// Takes the sync lock itself, so it must not be called from inside a with_journal_state callback.
EngineStatus save_sync_meta_locked(engine::Store& store) {
  EngineStatus saved;
  with_journal_state(store, [&](JournalSyncState& s) { saved = save_sync_meta(s); });
  return saved;
}

EngineStatus close_sync_state_locked(engine::Store& store) {
  EngineStatus closed;
  with_journal_state(store, [&](JournalSyncState& s) { closed = close_sync_state(s); });
  return closed;
}

EngineStatus set_sync_cursor(engine::Store& store, state::SyncCursorMeta cursor) {
  TQ_TRY(set_sync_cursor_unsaved(store, std::move(cursor)));
  return save_sync_meta_locked(store);
}

EngineStatus set_sync_cursor_unsaved(engine::Store& store, state::SyncCursorMeta cursor) {
  // Unlike an acknowledgement, a cursor with no state to hold it is an error, which also stops
  // set_sync_cursor before its save.
  if (!with_journal_state(store, [&](JournalSyncState& s) {
        s.meta.cursor = std::move(cursor);
        s.dirty = true;
      }))
    return make_err(sync_not_enabled());
  return {};
}

}  // namespace tq::sync
