/*
 * Runs the organisation part of a sync round and the sharing of a single partition. A round copies
 * which partitions are shared here, asks for the organisation listing, syncs each readable
 * organisation, and then compares the copy with what it reached to raise, clear or act on the
 * omission counts. Sharing goes the other way: it checks the local partition, puts it on the
 * organisation log, marks it shared in the store and makes its first key if none exists. Both take
 * the store hold in small scopes that end before the next request.
 */
#include "sync_team/team_round.h"

#include <map>
#include <set>

#include "account/device_keys.h"
#include "account/member_roster.h"
#include "account/service_call.h"
#include "account/share_key.h"
#include "account/teams_folder.h"
#include "account/vault_keys.h"
#include "account/wire_fields.h"
#include "sync/partition_sharing.h"
#include "sync/round_steps.h"
#include "sync/sync_enable.h"
#include "sync/sync_state.h"
#include "sync/sync_store.h"
#include "sync_team/partition_keys.h"
#include "sync_team/shared_partition_sync.h"
#include "sync_team/team_files.h"
#include "sync_team/store_steps.h"
#include "sync_team/team_paths.h"

namespace tq::sync_team {

using Json = nlohmann::ordered_json;
using account::Account;
using account::OrgState;

namespace {

// The copy is made under the hold and returned by value, so the round can walk it during its
// requests without keeping the store held.
std::map<std::string, state::SharedMeta> shared_snapshot(engine::SharedStore& shared) {
  engine::HeldStoreGuard held = hold_store(shared);
  std::map<std::string, state::SharedMeta> copy;
  sync::with_journal_state(*held, [&](sync::JournalSyncState& s) { copy = s.meta.shared; });
  return copy;
}

Status<AccountError> ensure_sync_for_teams(engine::SharedStore& shared) {
  engine::HeldStoreGuard held = hold_store(shared);
  // The personal pull comes after this pass in the round; the store is
  // seeded once it has applied what the log holds.
  auto enabled = sync::ensure_sync_seeded_after_pull(*held);
  if (!enabled.ok()) return make_err(sync::state_error(enabled.error()));
  return {};
}

std::string text_or(const Json& object, const char* name, const std::string& fallback) {
  return object.is_object() ? account::text_member(object, name).value_or(fallback) : fallback;
}

// One active organisation of the listing; false when its log or detail
// could not be had (it then counts no misses).
bool sync_org(Account& account, engine::SharedStore& shared, const std::string& org_id, const Json& listed,
              const std::string& me, account::OrgContext& context, state::TeamReport& report,
              std::set<std::string>& seen) {
  const std::string name = text_or(listed, "name", org_id);
  auto fetched = account::fetch_org_log(account, org_id, context);
  if (!fetched.ok()) {
    report.errors.push_back(name + ": " + fetched.error().display());
    return false;
  }
  const OrgState state = std::move(fetched).value();
  // The lambda keeps the macro's early return to itself: a missing device key or failed call
  // becomes a line of the report instead of leaving the whole function.
  auto detail = [&]() -> Result<Json, AccountError> {
    TQ_ASSIGN_OR_RETURN(const account::DeviceKeys device, account::require_device_keys(account));
    return account::signed_call(account, device, "GET", "/v1/orgs/" + org_id);
  }();
  if (!detail.ok()) {
    report.errors.push_back(name + ": " + detail.error().display());
    return false;
  }
  report.pending_removals += list_pending_removals(state, me, *detail).size();

  // Collected first because a grant counts below only when its holder is an active member; a grant
  // left over for a removed member gives no entry in grant_holders.
  std::set<std::string> active;
  for (const Json& m : json_array(*detail, "members")) {
    const auto who = m.is_object() ? account::text_member(m, "account") : std::nullopt;
    if (who && account::text_member(m, "state") == std::optional<std::string>("active")) active.insert(*who);
  }
  const bool org_active = json_bool(listed, "active") == true;
  for (const Json& item : json_array(*detail, "partitions")) {
    const auto id = item.is_object() ? account::text_member(item, "id") : std::nullopt;
    if (!id) continue;
    const std::string my_access = account::text_member(item, "my_access").value_or("none");
    const std::string logged = state.access_for(*id, me);
    // The service's answer and the verified log must both give access. With my_access "write" but
    // "none" in the log, the partition is skipped and not marked seen, so it counts as left out
    // this round.
    if (my_access == "none" || logged == "none") continue;
    // Marked before the pass runs, so a partition whose sync fails is still seen and its failure
    // never counts towards unsharing.
    seen.insert(*id);
    ++report.partitions;
    SharedPartitionTask task;
    task.org_id = org_id;
    task.partition_id = *id;
    task.item = item;
    // Writing needs all three to agree: "write" from the service, "write" in the log, and an
    // organisation listed with "active" true. If the log says "read", the task still runs but is
    // not writable.
    task.writable = my_access == "write" && org_active && logged == "write";
    for (const Json& grant : json_array(item, "grants")) {
      const auto who = grant.is_object() ? account::text_member(grant, "account") : std::nullopt;
      const auto access = grant.is_object() ? account::text_member(grant, "access") : std::nullopt;
      if (who && access && (*access == "read" || *access == "write") && active.contains(*who)) {
        task.grant_holders.insert(*who);
      }
    }
    auto passed = sync_shared_partition(account, shared, task, state, context, report);
    if (!passed.ok()) {
      report.errors.push_back(name + " / " + text_or(item, "name", *id) + ": " + passed.error().display());
    }
  }
  return true;
}

}  // namespace

// Failures up to the organisation loop end the round with an error, while those of one
// organisation or partition become report lines. Without vault keys the empty report returns
// before the listing is asked for.
Result<state::TeamReport, AccountError> sync_teams(Account& account, engine::SharedStore& shared) {
  state::TeamReport report;
  TQ_ASSIGN_OR_RETURN(const account::VaultKeyMap vault_keys, account::load_vault_keys(account));
  if (vault_keys.empty()) return report;
  TQ_ASSIGN_OR_RETURN(const account::DeviceKeys device, account::require_device_keys(account));
  TQ_ASSIGN_OR_RETURN(const std::string me, account.require_account_id());
  TQ_ASSIGN_OR_RETURN(const Json listing, account::signed_call(account, device, "GET", "/v1/orgs"));
  const Json& orgs = json_array(listing, "orgs");
  // Taken before any organisation is synced, so a partition that first becomes shared during this
  // round is not in it and can't collect a miss.
  const std::map<std::string, state::SharedMeta> snapshot = shared_snapshot(shared);
  if (orgs.empty() && snapshot.empty()) return report;
  TQ_TRY(account::publish_share_key(account));
  TQ_TRY(ensure_sync_for_teams(shared));

  // listed holds the active organisations of the listing, handled those whose left-out partitions
  // may be counted, and seen the partitions this account could reach. The omission pass below
  // needs all three complete, so it runs after the loop.
  std::set<std::string> listed, handled, seen;
  for (const Json& entry : orgs) {
    const auto id = entry.is_object() ? account::text_member(entry, "id") : std::nullopt;
    if (id && account::text_member(entry, "state") == std::optional<std::string>("active")) listed.insert(*id);
  }
  account::OrgContext context;
  for (const Json& entry : orgs) {
    const auto id = entry.is_object() ? account::text_member(entry, "id") : std::nullopt;
    if (!id || account::text_member(entry, "state") != std::optional<std::string>("active")) continue;
    ++report.orgs;
    // An organisation not marked readable is handled without a sync. None of its partitions gets
    // into seen through it, so each shared one gains a miss.
    if (json_bool(entry, "readable") != true) {
      handled.insert(*id);
      continue;
    }
    if (sync_org(account, shared, *id, entry, me, context, report, seen)) handled.insert(*id);
  }

  OmittedCounts omitted = load_omitted_teams(account);
  for (const auto& [partition, meta] : snapshot) {
    if (seen.contains(partition)) {
      omitted.erase(partition);
      continue;
    }
    // A listed organisation whose log or detail failed tells nothing about its partitions, so
    // their counts neither rise nor reset. An organisation gone from the listing does not stop
    // here, and its partitions count as left out.
    if (listed.contains(meta.org_id) && !handled.contains(meta.org_id)) continue;
    // A new entry starts at 0, so the first miss makes it 1 and the partition stays shared; a
    // second in a row makes it 2 and unsharing follows. Being seen in between erases the entry and
    // starts again.
    if (++omitted[partition] < kOmittedRoundsToUnshare) continue;
    {
      engine::HeldStoreGuard held = hold_store(shared);
      // No organisation id means no longer shared. A failure leaves the round before the counts
      // are saved, so the file keeps the earlier count and the next listing without the partition
      // tries again.
      TQ_TRY(store_status(sync::share_partition(*held, partition, std::nullopt)));
    }
    omitted.erase(partition);
    // Runs only when the organisation itself left the active listing; losing one partition of a
    // listed organisation keeps its file.
    if (!listed.contains(meta.org_id)) account::delete_team_file(account, meta.org_id);
  }
  // Counts of partitions no longer shared here are dropped.
  for (auto it = omitted.begin(); it != omitted.end();) {
    it = snapshot.contains(it->first) ? std::next(it) : omitted.erase(it);
  }
  TQ_TRY(save_omitted_teams(account, omitted));
  return report;
}

// Can be called again after a partial failure: an existing log entry is not added twice, a key
// already on the log ends the work early, and a saved pending key is used again.
Status<AccountError> share_partition(Account& account, engine::SharedStore& shared, std::string_view org_id,
                                     std::string_view partition, const std::string& partition_name) {
  TQ_ASSIGN_OR_RETURN(const account::DeviceKeys device, account::require_device_keys(account));
  TQ_ASSIGN_OR_RETURN(const std::string me, account.require_account_id());
  TQ_TRY(account::check_org_id(org_id));
  std::string id;
  {
    // This scope ends the hold before the share key is published. Everything below works with the
    // id found here, whether the caller gave an id or a display name; the first match wins.
    engine::HeldStoreGuard held = hold_store(shared);
    auto partitions = held->partitions().list(false);
    if (!partitions.ok()) return make_err(sync::state_error(partitions.error()));
    for (const engine::PartitionEntry& p : *partitions) {
      if (p.id.to_string() == partition || p.display_name == partition) {
        id = p.id.to_string();
        break;
      }
    }
    if (id.empty()) return make_err(AccountError::message("No active partition named " + std::string(partition) + "."));
    if (id == sync::kDefaultPartitionId) {
      return make_err(
          AccountError::message("The default partition can't be shared. Make a named partition and share that."));
    }
    // The account's log may already hold newer states of what this store
    // holds; the next round seeds once its pull has applied them.
    auto enabled = sync::ensure_sync_seeded_after_pull(*held);
    if (!enabled.ok()) return make_err(sync::state_error(enabled.error()));
  }
  TQ_TRY(account::publish_share_key(account));
  account::OrgContext context;
  TQ_ASSIGN_OR_RETURN(OrgState state, account::fetch_org_log(account, org_id, context));
  if (!state.partitions.contains(id)) {
    TQ_TRY(account::append_org_log(account, org_id, state, "partition", id + " active", partition_name));
  }
  // Read again even when nothing was appended, since the access and key version below must come
  // from a log that includes the new entry.
  TQ_ASSIGN_OR_RETURN(state, account::fetch_org_log(account, org_id, context));

  const std::string access = state.access_for(id, me);
  const int32_t pk_version = current_pk_version(state, id);
  // A reader can join only once a key exists. With "read" and key version 0 this branch is passed
  // over and the access error below answers, before the store marks the partition shared.
  if (access == "read" && pk_version >= 1) {
    engine::HeldStoreGuard held = hold_store(shared);
    TQ_TRY(store_status(sync::clear_local_only_for_shared(*held, id)));
    TQ_TRY(store_status(sync::share_partition(*held, id, std::string(org_id))));
    // Set under the same hold as the sharing, so nobody who takes the store next finds the
    // partition shared but not yet read-only.
    return store_status(sync::set_shared_read_only(*held, id, true));
  }
  if (access != "write") return make_err(AccountError::message("You don't have access to that shared partition."));
  {
    engine::HeldStoreGuard held = hold_store(shared);
    TQ_TRY(store_status(sync::clear_local_only_for_shared(*held, id)));
    TQ_TRY(store_status(sync::share_partition(*held, id, std::string(org_id))));
  }
  if (pk_version != 0) return {};
  TQ_ASSIGN_OR_RETURN(std::optional<account::PartitionKey> pending,
                      account::pending_partition_key(account, org_id, id));
  // A pending key of version 1 is left from an attempt that didn't finish and is taken up again;
  // otherwise a fresh one is made.
  account::PartitionKey key =
      pending && pending->version == 1 ? std::move(*pending) : account::new_partition_key(1);
  // Saved before its fingerprint goes on the log. In the other order, a stop between the two steps
  // would leave a logged fingerprint whose key nobody holds.
  TQ_TRY(account::save_pending_partition_key(account, org_id, id, key));
  TQ_TRY(account::append_org_log(account, org_id, state, "pk",
                                 account::pk_entry_payload(id, 1, account::partition_key_fingerprint(key.key))));
  // The wraps below are made from a state that already contains the key entry.
  TQ_ASSIGN_OR_RETURN(state, account::fetch_org_log(account, org_id, context));
  TQ_TRY(post_partition_key_wraps(account, org_id, id, key));
  TQ_TRY(wrap_partition_key_for_needs(account, org_id, id, state, key, std::nullopt, context));
  return {};
}

}  // namespace tq::sync_team
