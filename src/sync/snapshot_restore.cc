// Restoring a snapshot's bundle into a new store: the bundle's shape (it
// starts at a base, ends at the snapshot's position), every entry opened
// and checked along its chain, every operation applied as it came, then the
// new store's personal cursor set at the snapshot so it syncs on from
// there.
#include <system_error>

#include "base/log.h"
#include "crypto/base64url.h"
#include "engine/commit_run.h"
#include "engine/open_store.h"
#include "sync/apply_ops.h"
#include "sync/round_steps.h"
#include "sync/snapshots.h"
#include "sync/sync_enable.h"
#include "sync/sync_state.h"
#include "sync/sync_store.h"
#include "sync_frames/sync_entry.h"

namespace tq::sync {
namespace fs = std::filesystem;
namespace {

AccountError message(std::string text) { return AccountError::message(std::move(text)); }

// Absent or without a single entry.
bool folder_empty(const fs::path& dir) {
  // An error while listing counts as empty, which lets an absent target through;
  // create_directories later reports a path that can't become a folder.
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  return ec || it == fs::directory_iterator();
}

// Entry 1 has no predecessor, so its previous hash must be the value-initialized digest. A bundle
// that begins here may start with any kind of entry; one that begins later needs a base.
bool starts_the_log(const sync_frames::SyncEntry& entry) {
  return entry.seq == 1 && entry.prev_hash == crypto::Digest32{};
}

// Turns an engine error into an AccountError, so that engine calls can be used with the TQ macros
// in functions that return account errors.
template <typename T>
Result<T, AccountError> as_state(EngineResult<T> result) {
  if (!result.ok()) return make_err(state_error(result.error()));
  return std::move(result).value();
}

Status<AccountError> as_state(const EngineStatus& status) {
  if (!status.ok()) return make_err(state_error(status.error()));
  return {};
}

}  // namespace

// Ten digits and 22 letters (no I, L, O or U) make up the 32 symbols. None of them is a slash, dot
// or percent sign, which is why callers can join an accepted id into a request path without
// escaping it.
bool is_snapshot_id(std::string_view text) {
  if (text.size() != 26) return false;
  for (char c : text) {
    const bool digit = c >= '0' && c <= '9';
    const bool letter = c >= 'A' && c <= 'Z' && c != 'I' && c != 'L' && c != 'O' && c != 'U';
    if (!digit && !letter) return false;
  }
  return true;
}

Result<state::RestoreReport, AccountError> restore_snapshot(account::Account& account,
                                                           const engine::SharedEmbedder& embedder,
                                                           std::string_view snapshot_id, const fs::path& target) {
  TQ_ASSIGN_OR_RETURN(SnapshotService service, account_snapshot_service(account));
  TQ_ASSIGN_OR_RETURN(std::string account_id, account.require_account_id());
  return restore_snapshot_with(service, account_id, embedder, snapshot_id, target);
}

// The bundle's outer shape is checked before the target folder is created; the entries are then
// opened and applied one at a time, in bundle order. An error after the folder is created returns
// without removing it, so a caller with a temporary target cleans up itself, as the drill does.
Result<state::RestoreReport, AccountError> restore_snapshot_with(const SnapshotService& service,
                                                                std::string_view account_id,
                                                                const engine::SharedEmbedder& embedder,
                                                                std::string_view snapshot_id, const fs::path& target) {
  // The id names a path of the service; nothing else may reach it.
  if (snapshot_id != "export" && !is_snapshot_id(snapshot_id)) return make_err(message("That isn't a snapshot id."));
  std::error_code ec;
  // folder_empty takes a folder it can't list for an empty one, so the journal file is also looked
  // for by name.
  if (fs::exists(target / engine::kSyncJournalFileName, ec) || !folder_empty(target))
    return make_err(message(target.string() + " is not empty. Restore into a new folder."));

  TQ_ASSIGN_OR_RETURN(RestoreKeys keys, service.refresh_keys());
  const Json empty = Json::object();
  const std::string path = snapshot_id == "export" ? std::string("/v1/snapshots/export")
                                                   : "/v1/snapshots/" + std::string(snapshot_id) + "/restore";
  TQ_ASSIGN_OR_RETURN(Json bundle, service.call("POST", path, &empty));

  // Points into bundle, which therefore has to stay alive and unchanged until the last entry is
  // applied.
  const Json* rows = bundle.is_object() && bundle.contains("entries") ? &bundle["entries"] : nullptr;
  if (!rows || !rows->is_array() || rows->empty()) return make_err(message("That snapshot has no entries."));
  const std::optional<sync_frames::SyncEntry> first = sync_frames::parse_sync_entry(rows->front());
  const std::optional<sync_frames::SyncEntry> last = sync_frames::parse_sync_entry(rows->back());
  if (!first || !last) return make_err(message("The server sent a malformed bundle."));
  const bool from_log_start = starts_the_log(*first);
  if (!from_log_start && first->kind != "base")
    return make_err(message("The bundle doesn't start at a base. Not restoring."));
  const Json* head = bundle.contains("head_seq") ? &bundle["head_seq"] : nullptr;
  // The range test comes before the conversion to int64_t, which a larger unsigned value would not
  // survive. A bundle whose head_seq is 42 but whose last entry is 41 is refused here, before
  // anything is written.
  if (!head || !(head->is_number_integer()) || (head->is_number_unsigned() && head->get<uint64_t>() > INT64_MAX) ||
      head->get<int64_t>() != last->seq)
    return make_err(message("The bundle doesn't end at the snapshot's position. Not restoring."));

  fs::create_directories(target, ec);
  if (ec) return make_err(AccountError::state(ec.message()));
  engine::StoreEnvironment env = engine::default_environment();
  env.open_sync_state = sync_state_opener();
  TQ_ASSIGN_OR_RETURN(std::unique_ptr<engine::Store> store, as_state(engine::open_store(target, embedder, env)));
  // Without a reseed this does nothing if sync is already on; otherwise it installs a fresh sync
  // state. The cursor and the upload acknowledgement below need that state.
  TQ_TRY(as_state(ensure_sync(*store, false)));

  // The chain starts from the first entry's own fields: for a base at 120 it holds that entry's
  // prev_hash and position 119. The first link therefore fits by construction, and each later
  // entry is held against the one before it.
  sync_frames::EntryChain chain{first->prev_hash, first->seq - 1, 0};
  std::string first_hash;
  crypto::Digest32 last_hash{};
  uint64_t entries = 0, applied = 0, skipped = 0;
  for (size_t i = 0; i < rows->size(); ++i) {
    const Json& row = (*rows)[i];
    const std::optional<sync_frames::SyncEntry> entry = sync_frames::parse_sync_entry(row);
    if (!entry) return make_err(message("The server sent a malformed bundle entry."));
    TQ_ASSIGN_OR_RETURN(sync_frames::OpenedEntry opened,
                        sync_frames::open_sync_entry(account_id, keys.roster, keys.vault_keys, chain, *entry, row,
                                                     true, service.fetch));
    // A bundle that begins mid-log has the state of all earlier entries only in its base, so a
    // discarded base would leave the store without it. Later discarded entries don't stop the
    // restore and still move the chain on.
    if (!from_log_start && i == 0 && opened.discarded)
      return make_err(message("The bundle's base is from a removed device. Not restoring."));
    // Stays empty when the bundle begins after entry 1; the log walk below may then supply it.
    if (entry->seq == 1) first_hash = crypto::encode_base64url(opened.hash);
    // One flush for the entry's operations.
    engine::CommitRun run(*store);
    for (const records::SyncOp& op : opened.ops) {
      auto outcome = apply_sync_ops(*store, op);
      if (outcome.ok()) {
        // An operation can succeed without counting as applied, so applied and skipped together
        // may be fewer than the operations seen.
        if (counts_as_applied(*outcome)) ++applied;
        continue;
      }
      // A store that cannot write, or an embedder that failed for now,
      // would leave a restore that silently lacks the operation.
      if (apply_failure_stops(outcome.error()))
        return make_err(AccountError::state("restoring entry: " + outcome.error().to_string()));
      base::log_untagged("tavelquorn: restore skipped one op: {}", outcome.error().to_string());
      ++skipped;
    }
    TQ_TRY(as_state(run.finish()));
    // Moved on only after the entry's flush succeeded. The next entry is checked against this
    // hash, position and roster position.
    chain = sync_frames::EntryChain{opened.hash, entry->seq, entry->roster_seq};
    last_hash = opened.hash;
    ++entries;
  }
  if (skipped > 0) base::log_untagged("tavelquorn: the restore into {} skipped {} ops in all", target.string(), skipped);

  TQ_TRY(as_state(save_sync_meta_locked(*store)));
  // Acknowledges the journal up to its head, so that lines journaled during the restore don't
  // count as changes still to be uploaded.
  TQ_TRY(as_state(ack_sync_upload(*store, std::nullopt, journal_head_seq(*store))));

  const std::string last_text = crypto::encode_base64url(last_hash);
  // The walk's first hash is taken only if its hash at the last position equals the bundle's,
  // which ties both to the same log. A failed or differing walk isn't an error: the cursor is
  // saved with an empty first hash.
  if (first_hash.empty() && service.verify_log) {
    auto walked = service.verify_log(keys, last->seq);
    if (walked.ok() && walked->hash == last_text) first_hash = walked->first_hash;
  }
  // Set last, since the cursor says that everything up to its position is in the store. A bundle
  // of entries 120 to 164 leaves it at 164.
  state::SyncCursorMeta cursor;
  cursor.account_id = std::string(account_id);
  cursor.seq = last->seq;
  cursor.hash = last_text;
  cursor.roster_seq = last->roster_seq;
  cursor.first_hash = first_hash;
  TQ_TRY(as_state(set_sync_cursor(*store, std::move(cursor))));

  // The count has to be read before the reset, which destroys the store; the drill deletes the
  // folder as soon as this function returns.
  const uint64_t live = store->entry_counts().live_memories;
  store.reset();
  return state::RestoreReport{std::string(snapshot_id), target.string(), entries, applied, live};
}

}  // namespace tq::sync
