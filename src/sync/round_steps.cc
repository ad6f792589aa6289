/*
 * Moves a SyncPosition through a sync round and keeps the store's cursor and the seen record in
 * step with it. The round takes its position from the cursor, pulled entries are applied in chunks
 * and advance it once they are durable, and collected uploads advance it when their push is
 * recorded. Positions move in memory first and are written out by record_sync_position, because a
 * save covers the whole sync state. Engine errors leave here as account-state errors, and an empty
 * optional from the collecting steps means there is nothing to send, not a failure.
 */
#include "sync/round_steps.h"

#include <algorithm>
#include <variant>

#include "base/hash_room.h"
#include "base/log.h"
#include "crypto/base64url.h"
#include "engine/commit_run.h"
#include "engine/index_lanes.h"
#include "engine/sync_store_access.h"
#include "sync/apply_ops.h"
#include "sync/outgoing_ops.h"
#include "sync/partition_sharing.h"
#include "sync/sync_enable.h"
#include "sync/sync_keys.h"
#include "account/sync_seen.h"
#include "sync/sync_state.h"
#include "sync/sync_store.h"

namespace tq::sync {
namespace {

constexpr size_t kRetiredHistoriesKept = 32;

std::string hash_text(const crypto::Digest32& hash) { return crypto::encode_base64url(hash); }

// Moves the position to an entry this computer applied or pushed.
void advance(SyncPosition& position, int64_t seq, const crypto::Digest32& hash, int64_t roster_seq) {
  position.seq = seq;
  position.hash = hash_text(hash);
  // The hash of entry 1 identifies the history, so later entries leave it alone.
  if (seq == 1) position.first_hash = position.hash;
  // Never moves back: at 7, an entry that carries 5 leaves it at 7.
  position.roster_seq = std::max(position.roster_seq, roster_seq);
}

template <typename T>
Result<T, AccountError> state_result(EngineResult<T> result) {
  if (!result.ok()) return make_err(state_error(result.error()));
  return std::move(result).value();
}

Status<AccountError> state_status(const EngineStatus& status) {
  if (!status.ok()) return make_err(state_error(status.error()));
  return {};
}

}  // namespace

AccountError state_error(const EngineError& error) { return AccountError::state(error.to_string()); }

Result<SyncPosition, AccountError> snapshot_sync_state(const account::Account& account, engine::Store& store) {
  TQ_ASSIGN_OR_RETURN(std::string account_id, account.require_account_id());
  std::optional<state::SyncCursorMeta> cursor;
  with_journal_state(store, [&](JournalSyncState& s) { cursor = s.meta.cursor; });
  SyncPosition position;
  // A cursor of another account is ignored as if there were none. The account id is then set in
  // either case, since a fresh position has none.
  if (cursor && cursor->account_id == account_id) position = SyncPosition::from_cursor(*cursor);
  position.account_id = account_id;
  return position;
}

Status<AccountError> record_sync_position(const account::Account& account, engine::Store& store,
                                          const SyncPosition& position) {
  // The cursor is saved first; if that fails, the seen record is left as it was.
  TQ_TRY(state_status(set_sync_cursor(store, position.to_cursor())));
  const std::optional<state::Seen> seen = load_sync_seen(account);
  bool keep;
  if (seen) {
    // A position that doesn't know its first hash yet counts as the same history, so it can't
    // replace a seen record that is further on.
    const bool same_history = position.first_hash.empty() || position.first_hash == seen->first_hash;
    // Within one history the seen record only moves forward: seen at 12 is kept for a position at
    // 10 and replaced for one at 13. For another history it is replaced even by a lower number.
    keep = same_history && seen->seq >= position.seq;
  } else {
    keep = position.seq < 1;
  }
  if (keep) return {};
  return save_sync_seen(account, state::Seen{position.account_id, position.seq, position.first_hash});
}

Result<AppliedOps, AccountError> apply_pulled_entries(const account::Account& account, engine::SharedStore& shared,
                                                      SyncPosition& position, const PulledEntries& pulled) {
  // Optional so that the hold can be given up and taken again between chunks, which lets other
  // users of the store in.
  std::optional<engine::HeldStoreGuard> held;
  held.emplace(shared.blocking_write_as(engine::HolderKind::sync()));
  TQ_TRY(state_status(ensure_sync_seeded_after_pull(**held)));
  if (position.first_hash.empty() && !pulled.first_hash.empty()) {
    // Recorded before any entry is applied, so the history is known even when the first entry
    // stops the pull.
    position.first_hash = pulled.first_hash;
    TQ_TRY(record_sync_position(account, **held, position));
  }
  size_t creates = 0;
  for (const PulledEntry& entry : pulled.entries)
    for (const records::SyncOp& op : entry.ops) creates += std::holds_alternative<records::SyncOp::Create>(op.value);
  // Each create adds a vector, an index entry, a filter entry and a
  // recorded time: room for all of them now, not a rehash on the way.
  engine::SyncStoreAccess(**held).make_room_for_memories(creates);
  with_journal_state(**held, [&](JournalSyncState& s) { base::make_room(s.meta.key_t, creates); });
  held.reset();

  AppliedOps done;
  // Every record of the position saves the whole sync state, so it is
  // recorded once for the entries made durable, when the pull ends or stops,
  // not after each.
  bool advanced = false;
  // Uses the current hold, so it may be called only while held is engaged. If recording the
  // position fails, that error is returned in place of the text.
  const auto stopped = [&](std::string text) -> AccountError {
    if (advanced) {
      if (Status<AccountError> recorded = record_sync_position(account, **held, position); !recorded.ok())
        return std::move(recorded).error();
    }
    return AccountError::state(std::move(text));
  };
  for (const PulledEntry& entry : pulled.entries) {
    // An entry of 600 operations takes three holds: 0 to 255, 256 to 511 and 512 to 599. An entry
    // without operations skips the loop and still advances the position below.
    for (size_t start = 0; start < entry.ops.size(); start += kApplyChunk) {
      held.emplace(shared.blocking_write_as(engine::HolderKind::sync()));
      // The chunks of one entry share one flush, made before the position
      // moves; between chunks other writers' commits flush them anyway.
      engine::CommitRun run(**held);
      const size_t end = std::min(entry.ops.size(), start + kApplyChunk);
      // Each step's index writes are made while the next step applies; all
      // are made before the store is given back.
      engine::IndexLanes lanes(**held);
      std::optional<std::string> stop;
      for (size_t step = start; step < end && !stop; step += kIndexStep) {
        lanes.beside([&] {
          // Both bounds matter at the end: a last chunk of 88 operations runs as steps of 32, 32
          // and 24.
          for (size_t i = step; i < std::min(end, step + kIndexStep); ++i) {
            auto outcome = apply_personal_op(**held, entry.ops[i]);
            if (outcome.ok()) {
              // An operation can succeed without counting, so applied may be lower than the number
              // of operations pulled.
              if (counts_as_applied(*outcome)) ++done.applied;
              continue;
            }
            const std::string text = outcome.error().to_string();
            // A stopping failure leaves the lambda at once and ends the step loop through stop.
            // Any other failure is logged and counted, and the next operation goes on.
            if (apply_failure_stops(outcome.error())) {
              stop = "applying sync entry " + std::to_string(entry.seq) + ": " + text;
              return;
            }
            base::log_untagged("tavelquorn: skipped one op in sync entry {}: {}", entry.seq, text);
            ++done.skipped_failures;
          }
        });
      }
      // Comes before the stop check, so that operations applied ahead of a failure also get their
      // index writes before the store is given back.
      lanes.finish();
      // The position still stands before this entry, so what is recorded covers only the earlier
      // ones.
      if (stop) return make_err(stopped(std::move(*stop)));
      run.end_unflushed();
      held.reset();
    }
    held.emplace(shared.blocking_write_as(engine::HolderKind::sync()));
    if (const EngineStatus durable = engine::CommitRun(**held).finish(); !durable.ok())
      return make_err(stopped("applying sync entry " + std::to_string(entry.seq) + ": " + durable.error().to_string()));
    // Only after the flush succeeded: a position ahead of durable data would make the next pull
    // pass over operations that a crash had lost.
    advance(position, entry.seq, entry.hash, entry.roster_seq);
    advanced = true;
    held.reset();
  }
  if (advanced) {
    // The times these entries recorded are saved with the position, in one
    // write.
    held.emplace(shared.blocking_write_as(engine::HolderKind::sync()));
    TQ_TRY(record_sync_position(account, **held, position));
  }
  return done;
}

Status<AccountError> start_new_history(const account::Account& account, engine::Store& store,
                                       SyncPosition& position) {
  // Taken from the old position before it is replaced: with min_first_roster 4 and roster_seq 9
  // the new history's floor is 9.
  const int64_t floor = std::max(position.min_first_roster, position.roster_seq);
  std::vector<std::string> retired = position.retired_first;
  if (!position.first_hash.empty() && std::find(retired.begin(), retired.end(), position.first_hash) == retired.end())
    retired.push_back(position.first_hash);
  // The newest hashes are at the back, so the surplus is cut from the front: of 33, the first one
  // goes.
  if (retired.size() > kRetiredHistoriesKept)
    retired.erase(retired.begin(), retired.end() - static_cast<std::ptrdiff_t>(kRetiredHistoriesKept));
  // Fetched before the position is touched, so a missing account id leaves the caller's position
  // as it was.
  TQ_ASSIGN_OR_RETURN(std::string account_id, account.require_account_id());

  SyncPosition fresh;
  fresh.account_id = account_id;
  fresh.retired_first = std::move(retired);
  fresh.min_first_roster = floor;
  position = std::move(fresh);

  TQ_TRY(state_result(ensure_sync(store, true)));
  // Must come before the position is recorded. The fresh position has no first hash and so counts
  // as the same history; an old seen record at 12 would be kept against its 0.
  TQ_TRY(save_sync_seen(account, state::Seen{account_id, 0, ""}));
  return record_sync_position(account, store, position);
}

Result<std::optional<PendingUpload>, AccountError> collect_pending_ops(engine::Store& store, uint64_t after) {
  if (!sync_enabled(store)) TQ_TRY(state_result(ensure_sync(store, false)));
  // A reseed that is owed is done before the batch is read, so the batch already sees the lines it
  // journals.
  if (sync_needs_reseed(store)) TQ_TRY(state_result(ensure_sync(store, true)));
  TQ_ASSIGN_OR_RETURN(SyncBatch batch, state_result(pending_sync_batch(store, std::nullopt, after, kPendingMaxIds)));
  if (!batch.ops.empty())
    return std::optional<PendingUpload>(PendingUpload{std::move(batch.ops), "ops", batch.upto, batch.more});
  // Lines after a batch still on its way are not the store's to
  // acknowledge: that batch may never be pushed.
  uint64_t acked = 0;
  with_journal_state(store, [&](JournalSyncState& s) { acked = s.meta.personal_acked; });
  if (batch.upto > after && after <= acked)
    TQ_TRY(state_status(ack_sync_upload(store, std::nullopt, batch.upto)));
  return std::optional<PendingUpload>();
}

state::SyncScope stream_scope(engine::Store& store) {
  state::SyncScope scope;
  with_journal_state(store, [&](JournalSyncState& s) { scope = state::SyncScope::from_meta(s.meta); });
  return scope;
}

Result<std::optional<PendingUpload>, AccountError> collect_base_ops(engine::Store& store) {
  // A base stands for the whole state, which can't be said while a partition is held back; the
  // caller gets none, not an error.
  if (!local_only_partitions(store).empty()) return std::optional<PendingUpload>();
  TQ_ASSIGN_OR_RETURN(auto all, state_result(all_sync_ops(store, std::nullopt)));
  // The upto is the journal head, so recording this push acknowledges every line journaled up to
  // then.
  return std::optional<PendingUpload>(PendingUpload{std::move(all.first), "base", all.second, false});
}

Status<AccountError> record_pushed_head(const account::Account& account, engine::Store& store,
                                        SyncPosition& position, const PendingUpload& upload, const PushedHead& head) {
  // Acknowledges by journal line, not by operation, so lines in the batch's range that gave no
  // operation are settled too.
  TQ_TRY(state_status(ack_sync_upload_unsaved(store, std::nullopt, upload.upto)));
  advance(position, head.seq, head.hash, head.roster_seq);
  return state_status(set_sync_cursor_unsaved(store, position.to_cursor()));
}

EngineStatus clear_local_only_for_shared(engine::Store& store, std::string_view partition) {
  auto key = parse_sync_key(partition);
  if (!key.ok()) return {};
  const std::vector<ObjectKey> local = local_only_partitions(store);
  // Returning here avoids a needless save, as set_partition_local_only saves even when nothing
  // changed. It also makes sync off a success: the list is then empty, where that call would
  // return an error.
  if (std::find(local.begin(), local.end(), *key) == local.end()) return {};
  return set_partition_local_only(store, *key, false);
}

}  // namespace tq::sync
