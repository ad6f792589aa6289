// The keys of shared partitions on this computer: fetching this account's
// wraps from the service and keeping each key whose fingerprint matches the
// key event the organisation log holds for its version (a wrap that opens
// to another key is dropped on the service, one for a version the log does
// not list yet is left alone); settling a pending key (a version this
// computer made and keeps in the key store until its own wrap is on the
// service); wrapping a key to this account and to the members the service
// says lack it, each to the share key of the member's verified roster (never
// to the one the service names); and the removal watch, which notices that a
// member with access removed a device after the current key version. The
// key store, vault keys, organisation log and rosters belong to the account
// layer. Runs on the sync thread only; keys are wiped when dropped.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "account/account.h"
#include "account/account_error.h"
#include "account/key_derivation.h"
#include "account/member_roster.h"
#include "account/org_log.h"
#include "base/result.h"
#include "state/sync_batch.h"
#include "sync_frames/batch_frame.h"

namespace tq::sync_team {

using account::AccountError;

// The keys held for one partition, by pk_version.
using PartitionKeys = sync_frames::HeldKeys;
// Member account to the newest roster position at which one of its devices
// was removed (0 when none).
using RemovalPositions = std::map<std::string, int64_t>;

// The partition's key version on the log (0 when it lists none).
int32_t current_pk_version(const account::OrgState& state, std::string_view partition);
// The log's fingerprint of that version of the partition's key.
std::optional<account::Fingerprint16> key_event_fingerprint(const account::OrgState& state,
                                                            std::string_view partition, int32_t pk_version);

Result<PartitionKeys, AccountError> fetch_partition_key(account::Account& account, std::string_view org_id,
                                                        std::string_view partition_id,
                                                        const account::OrgState& state);

// The pending key while it is still to be logged as the next version;
// otherwise none (it may have joined `keys`, or been deleted).
Result<std::optional<account::PartitionKey>, AccountError> ensure_partition_key(account::Account& account,
                                                                                std::string_view org_id,
                                                                                std::string_view partition_id,
                                                                                const account::OrgState& state,
                                                                                PartitionKeys& keys);

// This account's own wrap to its newest vault key's share key, the vault
// key rotated first when one of this account's computers was removed since
// the last rotation; a 409 counts as done.
Status<AccountError> post_partition_key_wraps(account::Account& account, std::string_view org_id,
                                              std::string_view partition_id, const account::PartitionKey& key);

// Wraps the key for the needs the service lists, within `only` when given;
// the number of wraps the service reports stored.
Result<uint64_t, AccountError> wrap_partition_key_for_needs(account::Account& account, std::string_view org_id,
                                                            std::string_view partition_id,
                                                            const account::OrgState& state,
                                                            const account::PartitionKey& key,
                                                            const std::optional<std::set<std::string>>& only,
                                                            account::OrgContext& context);

// Every member with access to the partition whose roster verifies.
RemovalPositions member_device_removals(account::Account& account, std::string_view org_id,
                                        std::string_view partition_id, const account::OrgState& state,
                                        account::OrgContext& context);

// True when the watch belongs to the version and a member it lists has
// removed a device since.
bool devices_removed_since_key(const std::optional<state::RemovalWatch>& stored, int32_t pk_version,
                               const RemovalPositions& positions);

// The watch to keep: the same version keeps what it recorded and adds new
// members; a version made here starts afresh; a version another member
// made keeps each member's recorded position, so a removal this computer
// had not yet acted on still counts.
state::RemovalWatch next_removal_watch(const std::optional<state::RemovalWatch>& stored, int32_t pk_version,
                                       const RemovalPositions& positions, bool made_here);

}  // namespace tq::sync_team
