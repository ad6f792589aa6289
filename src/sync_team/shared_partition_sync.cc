/*
 * Carries one shared partition through a pass: registration, keys, pull, push, where each stage
 * leaves members that the next one reads. The key stage fills the key map and may fetch the org
 * log again. The pull checks entries with those keys and moves a cursor naming the last entry
 * taken by sequence and hash, and the push chains its own entries onto that same cursor. The store
 * is held only in short scopes, with the service calls between them. A race lost to another writer
 * ends the pass with success, and what is still pending waits for a later one.
 */
#include "sync_team/shared_partition_sync.h"

#include <algorithm>
#include <optional>

#include "account/device_keys.h"
#include "account/paged_walk.h"
#include "account/roster_fetch.h"
#include "account/service_call.h"
#include "account/teams_folder.h"
#include "account/vault_keys.h"
#include "account/wire_fields.h"
#include "base/log.h"
#include "crypto/base64url.h"
#include "crypto/sha256.h"
#include "engine/commit_run.h"
#include "sync/apply_ops.h"
#include "sync/outgoing_ops.h"
#include "sync/partition_sharing.h"
#include "sync/round_steps.h"
#include "sync/sync_state.h"
#include "sync/sync_store.h"
#include "sync_frames/batch_upload.h"
#include "sync_frames/sealed_batch.h"
#include "sync_frames/sync_entry.h"
#include "sync_team/partition_keys.h"
#include "sync_team/shared_entries.h"
#include "sync_team/store_steps.h"
#include "sync_team/team_files.h"
#include "sync_team/team_paths.h"

namespace tq::sync_team {

using Json = nlohmann::ordered_json;
using account::Account;
using account::OrgState;
using account::PartitionKey;

namespace {

// Copies the record out of the journal state, so the result stays usable after the callback ends.
// Empty when the store has no shared record for the partition.
std::optional<state::SharedMeta> shared_meta_of(engine::Store& store, const std::string& partition) {
  std::optional<state::SharedMeta> meta;
  sync::with_journal_state(store, [&](sync::JournalSyncState& s) {
    const auto it = s.meta.shared.find(partition);
    if (it != s.meta.shared.end()) meta = it->second;
  });
  return meta;
}

// Check `registered` first: when it is true, `exists` and `unshared` were not looked up and keep
// their false defaults.
struct LocalFacts {
  bool registered = false;
  bool exists = false;
  bool local_only = false;
  bool unshared = false;
};

Result<LocalFacts, AccountError> local_facts(engine::Store& store, const std::string& partition) {
  LocalFacts facts;
  sync::with_journal_state(store, [&](sync::JournalSyncState& s) {
    facts.registered = s.meta.shared.contains(partition);
    facts.local_only = s.meta.local_only.contains(partition);
  });
  if (facts.registered) return facts;
  facts.unshared = sync::is_partition_unshared(store, partition);
  // An id that doesn't parse as an object key leaves `exists` false. The default partition counts
  // as existing without a lookup.
  if (const auto key = ObjectKey::parse(partition)) {
    if (partition == sync::kDefaultPartitionId) {
      facts.exists = true;
    } else {
      auto meta = store.partitions().meta(*key);
      if (!meta.ok()) return make_err(sync::state_error(meta.error()));
      facts.exists = meta->has_value();
    }
  }
  return facts;
}

// Applies one entry's operations a chunk at a time; the count of those the
// store took.
Result<uint64_t, AccountError> apply_shared_entry_ops(engine::SharedStore& shared, const std::string& partition,
                                                      const sync_frames::SharedEntry& entry,
                                                      const std::vector<records::SyncOp>& ops) {
  const sync::EntryAuthor author{entry.author_account, entry.author_device};
  uint64_t applied = 0;
  // The store is taken anew for each chunk and released between chunks, so a long entry doesn't
  // keep other users of the store waiting throughout.
  for (size_t start = 0; start < ops.size(); start += sync::kApplyChunk) {
    engine::HeldStoreGuard held = hold_store(shared);
    // One flush for the chunk's operations, before the hold is given back.
    engine::CommitRun run(*held);
    const size_t end = std::min(ops.size(), start + sync::kApplyChunk);
    for (size_t i = start; i < end; ++i) {
      auto outcome = sync::apply_org_op(*held, partition, ops[i], author);
      if (outcome.ok()) {
        // Success alone doesn't raise the count, so the total can be lower than ops.size().
        if (sync::counts_as_applied(*outcome)) ++applied;
        continue;
      }
      // Stopping leaves the cursor before this entry, so the next round
      // brings the operation again rather than lose it.
      if (sync::apply_failure_stops(outcome.error())) {
        // The recorded times are saved only for operations on disk.
        if (run.finish().ok()) (void)sync::save_sync_meta_locked(*held);
        return make_err(AccountError::state("applying shared entry: " + outcome.error().to_string()));
      }
      // A skipped operation doesn't fail the entry. The caller moves the cursor past it, so it
      // isn't fetched again with this entry.
      base::log_untagged("tavelquorn: skipped one op in a shared entry: {}", outcome.error().to_string());
    }
    // A failed flush has to end the call here: returning a count would let the caller move the
    // cursor past operations that are not on disk.
    if (const EngineStatus durable = run.finish(); !durable.ok())
      return make_err(AccountError::state("applying shared entry: " + durable.error().to_string()));
  }
  engine::HeldStoreGuard held = hold_store(shared);
  TQ_TRY(store_status(sync::save_sync_meta_locked(*held)));
  return applied;
}

// Used for pulled and pushed entries alike, so both leave the same cursor. `roster_seq` takes the
// entry's org log position, and like the per-author positions it only rises: at 7, an entry naming
// 5 leaves it at 7.
void advance_cursor(state::SyncCursorMeta& cursor, const sync_frames::SharedEntry& entry,
                    const crypto::Digest32& hash) {
  cursor.seq = entry.seq;
  cursor.hash = crypto::encode_base64url(hash);
  cursor.roster_seq = std::max(cursor.roster_seq, entry.org_seq);
  auto [it, added] = cursor.author_roster.emplace(entry.author_account, entry.author_roster_seq);
  if (!added) it->second = std::max(it->second, entry.author_roster_seq);
  // The hash of entry 1 identifies the whole history. Later passes compare it to tell whether the
  // service still shows the same one.
  if (entry.seq == 1) cursor.first_hash = cursor.hash;
}

struct Head {
  int64_t head_seq = 0;
  std::string first_hash;
  int64_t latest_base_seq = 0;
  bool writable = true;
};

// Missing members fall back to an empty history: sequence 0, no first hash, no base. A missing
// "writable" counts as true, so the service has to say false to stop a push, and the task's own
// flag must still allow it.
Head read_head(const Json& answer) {
  Head head;
  head.head_seq = account::integer_member<int64_t>(answer, "head_seq").value_or(0);
  head.first_hash = answer.is_object() ? account::text_member(answer, "first_hash").value_or("") : "";
  head.latest_base_seq = account::integer_member<int64_t>(answer, "latest_base_seq").value_or(0);
  head.writable = json_bool(answer, "writable").value_or(true);
  return head;
}

// Holds the working state of a single run. The account, store, task, context and report are
// references and must outlive it; the org state is its own copy.
class PartitionPass {
 public:
  PartitionPass(Account& account, engine::SharedStore& shared, const SharedPartitionTask& task, OrgState state,
                account::OrgContext& context, state::TeamReport& report)
      : account_(account), shared_(shared), task_(task), org_(task.org_id), partition_(task.partition_id),
        state_(std::move(state)), context_(context), report_(report) {}

  // The order matters: keys need a registered partition, the pull needs the keys, and the push
  // needs the cursor and head the pull leaves. A false from either of the first two stages ends
  // the pass without an error.
  Status<AccountError> run() {
    // Ids from the service become store state, paths and URLs only as ULIDs.
    TQ_TRY(partition_path(org_, partition_, ""));
    TQ_ASSIGN_OR_RETURN(device_, account::require_device_keys(account_));
    TQ_ASSIGN_OR_RETURN(me_, account_.require_account_id());
    TQ_ASSIGN_OR_RETURN(const bool registered, register_partition());
    if (!registered) return {};
    TQ_ASSIGN_OR_RETURN(const bool go_on, settle_keys());
    if (!go_on) return {};
    TQ_TRY(pull());
    return push();
  }

 private:
  // Step 2: false when this computer keeps the partition out.
  Result<bool, AccountError> register_partition() {
    // One hold covers both the look at the local facts and the share call, so the partition can't
    // appear or change between the two.
    engine::HeldStoreGuard held = hold_store(shared_);
    TQ_ASSIGN_OR_RETURN(const LocalFacts facts, local_facts(*held, partition_));
    if (facts.registered) return true;
    // A partition unshared or kept local here is blocked whatever the log says. Otherwise only an
    // existing local one can be: if the log lists it, this account must be its creator; if the log
    // doesn't, it is blocked. A partition absent from this store passes in both cases.
    bool blocked = facts.unshared || facts.local_only;
    const auto listed = state_.partitions.find(partition_);
    if (listed != state_.partitions.end()) {
      blocked = blocked || (facts.exists && listed->second.creator != me_);
    } else {
      // Registering an unlisted partition that already exists here would let the first push send
      // its whole local content to the organisation.
      blocked = blocked || facts.exists;
    }
    if (blocked) {
      report_.not_synced.push_back(partition_);
      return false;
    }
    TQ_TRY(store_status(sync::share_partition(*held, partition_, org_)));
    return true;
  }

  // Steps 3 to 7: false when the pass ends quietly (a rotation lost to
  // another writer).
  Result<bool, AccountError> settle_keys() {
    TQ_ASSIGN_OR_RETURN(keys_, fetch_partition_key(account_, org_, partition_, state_));
    TQ_ASSIGN_OR_RETURN(std::optional<PartitionKey> pending,
                        ensure_partition_key(account_, org_, partition_, state_, keys_));

    // The key version before any rotation. At 0 there is no key yet, and a writer goes on to make
    // version 1.
    const int32_t l = current_pk_version(state_, partition_);
    RemovalWatches watches = load_team_state(account_, org_);
    std::optional<state::RemovalWatch> stored;
    if (const auto it = watches.find(partition_); it != watches.end()) stored = it->second;
    // Stays empty for a reader or a partition without a key, since only a writer can act on
    // removals and only an existing key can be outdated by them.
    RemovalPositions positions;
    if (task_.writable && l >= 1) positions = member_device_removals(account_, org_, partition_, state_, context_);

    // Only a writer rotates, and one reason is enough: no key yet, the service asks for it, the
    // log calls for it, this account made the current key but can't open it here, or a member's
    // device was removed since that key.
    const bool rotate =
        task_.writable &&
        (l == 0 || json_bool(task_.item, "rotation_required") == true || state_.needs_rekey(partition_) ||
         (state_.partition_key_author(partition_, l) == me_ && !keys_.contains(l)) ||
         devices_removed_since_key(stored, l, positions));
    if (rotate) {
      // A key kept from an earlier attempt is used before a new one is made, so a repeated attempt
      // announces the same key.
      PartitionKey key = pending ? std::move(*pending) : account::new_partition_key(l + 1);
      // Saved before the log entry that carries its fingerprint. If the process stopped right
      // after the append, the log would otherwise name a key that exists nowhere.
      TQ_TRY(account::save_pending_partition_key(account_, org_, partition_, key));
      auto appended = account::append_org_log(
          account_, org_, state_, "pk",
          account::pk_entry_payload(partition_, key.version, account::partition_key_fingerprint(key.key)));
      if (!appended.ok()) {
        // Another writer got into the log first, so `state_` is out of date. The pass stops here
        // and a later one decides again from the new log.
        if (is_conflict(appended.error())) return false;
        return make_err(std::move(appended).error());
      }
      // The log must be read again, or the version checks below and in the push would still see
      // the old key.
      TQ_ASSIGN_OR_RETURN(state_, account::fetch_org_log(account_, org_, context_));
      auto posted = post_partition_key_wraps(account_, org_, partition_, key);
      // A failed post is only logged, because the key was saved before the append and goes into
      // `keys_` below, so this pass can still use it.
      if (!posted.ok()) {
        base::log_untagged("tavelquorn: couldn't wrap the new partition key to this account yet: {}",
                           posted.error().display());
      }
      keys_.insert_or_assign(key.version, key.key);
      ++report_.keys_rotated;
    }

    // Read again because the log may have moved. After a first key the version goes from 0 to 1,
    // and `positions`, left empty above, has to be filled for the new version.
    const int32_t o = current_pk_version(state_, partition_);
    if (task_.writable && o >= 1) {
      if (o != l) positions = member_device_removals(account_, org_, partition_, state_, context_);
      // True only if the version changed during this pass and this account is its author. A newer
      // version by someone else, brought in by the refetch, gives false.
      const bool made_here = o != l && state_.partition_key_author(partition_, o) == me_;
      const state::RemovalWatch next = next_removal_watch(stored, o, positions, made_here);
      // The file holds every partition's watch for the organisation, so it is rewritten only when
      // this one really changed.
      if (!(stored && stored->pk_version == o && *stored == next)) {
        watches[partition_] = next;
        TQ_TRY(save_team_state_for(account_, org_, watches));
      }
    }
    // Wrapping for others takes the key itself. Without the current version on this computer the
    // step is skipped and the pass still goes on to the pull.
    if (const auto held = keys_.find(o); held != keys_.end()) {
      TQ_ASSIGN_OR_RETURN(const uint64_t made,
                          wrap_partition_key_for_needs(account_, org_, partition_, state_,
                                                       PartitionKey{held->second, o}, task_.grant_holders, context_));
      report_.wraps_made += made;
    }
    return true;
  }

  // The flag handed to the store is the caller's choice and is not taken from `seeded_`, which
  // callers set themselves.
  Status<AccountError> store_cursor(bool seeded) {
    engine::HeldStoreGuard held = hold_store(shared_);
    return store_status(sync::set_shared_cursor(*held, partition_, cursor_, seeded));
  }

  // Steps 8 to 12.
  Status<AccountError> pull() {
    {
      // The inner block gives the store back before the head request goes out.
      engine::HeldStoreGuard held = hold_store(shared_);
      std::tie(cursor_, seeded_) = shared_cursor_for(shared_meta_of(*held, partition_), org_, partition_);
    }
    TQ_ASSIGN_OR_RETURN(const std::string head_path, partition_path(org_, partition_, "/sync/head"));
    TQ_ASSIGN_OR_RETURN(const Json head_answer, account::signed_call(account_, *device_, "GET", head_path));
    head_ = read_head(head_answer);

    TQ_ASSIGN_OR_RETURN(const SharedHistoryVerdict verdict,
                        fetch_new_shared_entries(account_, org_, partition_, state_, context_, cursor_,
                                                 head_.head_seq, head_.first_hash));
    if (verdict.kind == SharedHistoryVerdict::Kind::kAdoptFirstHash) {
      cursor_.first_hash = verdict.first_hash;
      TQ_TRY(store_cursor(false));
    } else if (verdict.kind == SharedHistoryVerdict::Kind::kRestart) {
      // Clearing `seeded_` matters when the new history is empty: the push then sends the whole
      // partition as a base. If it has entries, the flag is set again after the walk.
      cursor_ = restart_shared_cursor(cursor_);
      seeded_ = false;
      engine::HeldStoreGuard held = hold_store(shared_);
      TQ_TRY(store_status(sync::reset_shared_cursor(*held, partition_, cursor_)));
    }

    // Lets the pull skip content that a later base replaces. With the cursor at 4, the latest base
    // at 20 and the head at 25 the target is 20: entries 5 to 19 are checked without a download,
    // and content is taken from 20 on. With the cursor at 19 the base is next anyway, so the
    // target is 0 and nothing is skipped. A base beyond the head also gives 0.
    const int64_t base_target =
        cursor_.seq + 1 < head_.latest_base_seq && head_.head_seq >= head_.latest_base_seq ? head_.latest_base_seq : 0;
    // Fixed before the walk, as entries may cause the log to be fetched again. The push compares
    // against it to notice a key change in between.
    version_at_pull_ = current_pk_version(state_, partition_);
    account::PagedWalk walk("a shared partition's history");
    SeenPositions seen = load_seen_positions(account_, org_);
    const auto seen_before = seen.find(partition_);
    // The saved position counts only if it belongs to the same history and isn't ahead of the
    // cursor. One saved at entry 12 is ignored with the cursor at 9, and the org position then
    // starts from 0.
    int64_t seen_org = 0;
    if (seen_before != seen.end() && !cursor_.first_hash.empty() &&
        seen_before->second.first_hash == cursor_.first_hash && seen_before->second.seq <= cursor_.seq) {
      seen_org = seen_before->second.org_seq;
    }
    int64_t org_before_page = 0;
    while (true) {
      TQ_ASSIGN_OR_RETURN(const std::string path,
                          partition_path(org_, partition_, "/sync/entries?after=" + std::to_string(cursor_.seq)));
      // Taken before the request, because entries in the page can raise `state_.seq`. With the log
      // at 30 here and an entry naming 33, the log is fetched again, yet 30 is the position
      // carried forward.
      org_before_page = state_.seq;
      TQ_ASSIGN_OR_RETURN(const Json answer, account::signed_call(account_, *device_, "GET", path));
      const Json& page = json_array(answer, "entries");
      for (const Json& row : page) {
        const auto entry = sync_frames::parse_shared_entry(row);
        if (!entry) return make_err(AccountError::message("The server sent a malformed shared entry."));
        // The entry cites a log position this copy hasn't reached, so the log is brought up to
        // date before the entry is checked against it.
        if (entry->org_seq > state_.seq) {
          TQ_ASSIGN_OR_RETURN(state_, account::fetch_org_log(account_, org_, context_));
        }
        // Rebuilt for each entry from the cursor, which has just moved, so every entry is checked
        // against its direct predecessor.
        const SharedChain chain{cursor_head_hash(cursor_), cursor_.seq, cursor_.roster_seq, seen_org};
        const bool download = entry->seq >= base_target;
        TQ_ASSIGN_OR_RETURN(const std::vector<records::SyncOp> ops,
                            check_shared_entry(account_, org_, partition_, state_, context_, chain,
                                               cursor_.author_roster, *entry, row, download, keys_));
        const crypto::Digest32 hash = sync_frames::shared_entry_hash(*entry, org_, partition_);
        // Entry 1 decides which history this is. One whose hash was retired, or which cites an org
        // position below the recorded minimum, is refused, so an abandoned history can't come back
        // as a new one.
        if (entry->seq == 1) {
          const std::string text = crypto::encode_base64url(hash);
          const bool retired = std::find(cursor_.retired_first.begin(), cursor_.retired_first.end(), text) !=
                               cursor_.retired_first.end();
          if (retired || entry->org_seq < cursor_.min_first_roster) return make_err(older_shared_history());
        }
        // The entries before the target were passed over on the promise that it is a base. If it
        // isn't, their content is missing here, so the pass fails with the stored cursor still
        // before them.
        if (base_target > 0 && entry->seq == base_target && entry->kind != "base") {
          return make_err(AccountError::message("The server pointed at shared entry " + std::to_string(entry->seq) +
                                                " as a base, but it isn't one."));
        }
        // Operations go in before the cursor moves. A failure between the two makes a later pass
        // take the entry again, where the reverse order would lose it.
        TQ_ASSIGN_OR_RETURN(const uint64_t applied, apply_shared_entry_ops(shared_, partition_, *entry, ops));
        report_.applied_ops += applied;
        if (download) ++report_.pulled_entries;
        advance_cursor(cursor_, *entry, hash);
        // Entries before the base target bring nothing, so the cursor is
        // kept back until the base itself is taken: a service that named a
        // false base cannot make this computer pass over entries for good.
        if (entry->seq >= base_target) TQ_TRY(store_cursor(false));
      }
      if (json_bool(answer, "more") != true) break;
      TQ_TRY(walk.go_on(page.size(), std::to_string(cursor_.seq)));
    }
    // The end of the history was reached with the org log read before the
    // last page: whatever is appended after this entry came later than it.
    if (!cursor_.first_hash.empty() && base_target <= cursor_.seq) {
      // The larger of the two keeps the saved org position from falling: with 30 before the last
      // page and 34 saved earlier, 34 stays.
      const SeenPosition now{cursor_.first_hash, cursor_.seq, std::max(org_before_page, seen_org)};
      if (seen_before == seen.end() || seen_before->second != now) {
        seen[partition_] = now;
        TQ_TRY(save_seen_positions(account_, org_, seen));
      }
    }
    // A history with entries already has its starting content, so the push sends only local
    // changes. With head 0 the flag stays false and the push begins with a base.
    if (head_.head_seq >= 1 && !seeded_) {
      TQ_TRY(store_cursor(true));
      seeded_ = true;
    }
    return {};
  }

  // Steps 13 and 14.
  Status<AccountError> push() {
    // Both the round's judgement of access and the service's head answer must allow writing.
    const bool w = task_.writable && head_.writable;
    {
      engine::HeldStoreGuard held = hold_store(shared_);
      TQ_TRY(store_status(sync::set_shared_read_only(*held, partition_, !w)));
      // If the log still grants "write" and only the other checks closed it, the changes stay
      // unacknowledged and can go up in a later pass.
      if (!w) {
        // Changes this account may not write never go up, now or later.
        if (state_.access_for(partition_, me_) != "write") {
          TQ_TRY(store_status(sync::ack_sync_upload(*held, partition_, sync::journal_head_seq(*held))));
        }
        return {};
      }
    }
    // Sealing uses only the key version seen when the pull began. If the log calls for a new key,
    // the version has changed since, or the key isn't held, nothing is sent and the local changes
    // stay pending.
    const auto key = keys_.find(version_at_pull_);
    if (state_.needs_rekey(partition_) || current_pk_version(state_, partition_) != version_at_pull_ ||
        key == keys_.end()) {
      return {};
    }
    const PartitionKey partition_key{key->second, version_at_pull_};
    const std::string device_id = device_->fingerprint();
    for (int batch = 0; batch < kSharedBatchesPerPass; ++batch) {
      std::vector<records::SyncOp> ops;
      uint64_t upto = 0;
      // Evaluated for each batch: an unseeded partition sends "base" first, and the next turn of
      // the loop sends "ops".
      const std::string kind = seeded_ ? "ops" : "base";
      {
        engine::HeldStoreGuard held = hold_store(shared_);
        if (seeded_) {
          auto pending = sync::pending_sync_batch(*held, partition_, 0, kSharedOpsPerBatch);
          if (!pending.ok()) return make_err(sync::state_error(pending.error()));
          ops = std::move(pending->ops);
          // Read in the same hold as the operations, so the later acknowledgement covers just
          // these. Changes made during the upload lie beyond it and remain pending.
          upto = pending->upto;
        } else {
          auto all = sync::all_sync_ops(*held, partition_);
          if (!all.ok()) return make_err(sync::state_error(all.error()));
          ops = std::move(all->first);
          upto = all->second;
        }
        // Journal positions that yield no operations are still acknowledged. An empty partition
        // counts as seeded without sending a base, so its first change goes up as an "ops" entry.
        if (ops.empty()) {
          TQ_TRY(store_status(sync::ack_sync_upload(*held, partition_, upto)));
          TQ_TRY(store_status(sync::set_shared_cursor(*held, partition_, cursor_, true)));
          seeded_ = true;
          return {};
        }
      }
      TQ_ASSIGN_OR_RETURN(const crypto::Bytes sealed,
                          sync_frames::encrypt_shared_batch(partition_key, org_, partition_, device_id, me_, ops));
      if (sealed.size() > sync_frames::kMaxSealedBatchBytes) {
        return make_err(AccountError::message("A shared batch came out larger than 64 MiB."));
      }
      const std::string digest = crypto::sha256_hex(sealed);
      // The sealed bytes go up before the entry that names their digest, so a reader who finds the
      // entry can fetch them.
      TQ_TRY(upload(sealed, digest));
      TQ_ASSIGN_OR_RETURN(const account::Roster roster, account::refresh_roster(account_));

      sync_frames::SharedEntry entry;
      // Claims the place right after the cursor: at 41 this is entry 42, linked to the hash of 41.
      // It only fits if the pull reached the end and nobody appended since.
      entry.seq = cursor_.seq + 1;
      entry.prev_hash = cursor_head_hash(cursor_);
      entry.kind = kind;
      entry.blob_sha256 = digest;
      entry.bytes = static_cast<int64_t>(sealed.size());
      entry.pk_version = version_at_pull_;
      entry.author_account = me_;
      entry.author_device = device_id;
      entry.author_roster_seq = static_cast<int64_t>(roster.head_seq);
      entry.org_seq = state_.seq;
      entry.org_hash = state_.head;
      // Signs the text built from the fields set above, so they must all be final here. A later
      // change to a signed one would no longer match the signature.
      const crypto::Signature64 signature =
          device_->signing.sign(crypto::bytes_of(sync_frames::shared_entry_signing_text(entry, org_, partition_)));
      entry.signature.assign(signature.begin(), signature.end());
      const Json body{{"seq", entry.seq},
                      {"prev_hash", crypto::encode_base64url(entry.prev_hash)},
                      {"kind", entry.kind},
                      {"blob_sha256", entry.blob_sha256},
                      {"bytes", entry.bytes},
                      {"pk_version", entry.pk_version},
                      {"author_roster_seq", entry.author_roster_seq},
                      {"org_seq", entry.org_seq},
                      {"org_hash", crypto::encode_base64url(entry.org_hash)},
                      {"signature", crypto::encode_base64url(entry.signature)}};
      TQ_ASSIGN_OR_RETURN(const std::string path, partition_path(org_, partition_, "/sync/entries"));
      auto appended = account::signed_call(account_, *device_, "POST", path, &body);
      if (!appended.ok()) {
        // Another writer took this sequence number. Nothing was acknowledged, so the same changes
        // go up again after a later pull has taken that entry.
        if (is_conflict(appended.error())) return {};
        return make_err(std::move(appended).error());
      }
      // Counts the own entry as taken, so the next pull starts after it and the next batch links
      // to it.
      advance_cursor(cursor_, entry, sync_frames::shared_entry_hash(entry, org_, partition_));
      {
        // Done only after the service accepted the entry: an earlier acknowledgement would drop
        // the changes if the append failed.
        engine::HeldStoreGuard held = hold_store(shared_);
        TQ_TRY(store_status(sync::ack_sync_upload(*held, partition_, upto)));
        TQ_TRY(store_status(sync::set_shared_cursor(*held, partition_, cursor_, true)));
      }
      seeded_ = true;
      ++report_.pushed_entries;
    }
    return {};
  }

  Status<AccountError> upload(const crypto::Bytes& sealed, const std::string& digest) {
    TQ_ASSIGN_OR_RETURN(const std::string path, partition_path(org_, partition_, "/sync/uploads"));
    const Json request{{"sha256", digest}, {"bytes", sealed.size()}};
    TQ_ASSIGN_OR_RETURN(const Json answer, account::signed_call(account_, *device_, "POST", path, &request));
    // The service already has content with this digest, so sending the bytes again is unnecessary.
    if (json_bool(answer, "exists") == true) return {};
    const std::string url = account::text_member(answer, "url").value_or("");
    const Json headers = answer.contains("headers") ? answer["headers"] : Json::object();
    auto put = sync_frames::put_batch(url, headers, sealed);
    if (!put.ok()) {
      // A refusal already carries a full account error and is passed on unchanged; other failures
      // are wrapped with their cause.
      if (put.error().refused) return make_err(std::move(*put.error().refused));
      return make_err(AccountError::message("Uploading a shared batch failed: " + put.error().cause));
    }
    return {};
  }

  Account& account_;
  engine::SharedStore& shared_;
  const SharedPartitionTask& task_;
  const std::string org_;
  const std::string partition_;
  // Replaced whenever the log is fetched again, so values read from it earlier, such as a key
  // version, can be out of date.
  OrgState state_;
  account::OrgContext& context_;
  state::TeamReport& report_;

  // Empty until run() fills it; the later stages dereference it without checking.
  std::optional<account::DeviceKeys> device_;
  std::string me_;
  PartitionKeys keys_;
  // Can be ahead of the stored cursor while entries before a base target are being passed over.
  state::SyncCursorMeta cursor_;
  bool seeded_ = false;
  Head head_;
  int32_t version_at_pull_ = 0;
};

}  // namespace

Status<AccountError> sync_shared_partition(Account& account, engine::SharedStore& shared,
                                           const SharedPartitionTask& task, OrgState state,
                                           account::OrgContext& context, state::TeamReport& report) {
  return PartitionPass(account, shared, task, std::move(state), context, report).run();
}

}  // namespace tq::sync_team
