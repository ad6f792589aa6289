// The sharing rules of partitions while sync is on: which partitions stay
// on this computer (local-only), which are shared with an organisation
// (read-only or not, with that stream's cursor and acknowledgement), and
// which were unshared here. Letting a partition out of local-only, and
// unsharing it, journal the partition and its memories so they travel in
// the personal stream. Every change is saved before the call returns. The
// caller holds the store exclusively; the sync lock is held only for each
// short state step.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "base/object_key.h"
#include "engine/store.h"
#include "state/sync_meta.h"

namespace tq::sync {

// The partition id text of the default partition.
inline constexpr std::string_view kDefaultPartitionId = "00000000000000000000000000";

// Local: the partition stays here (nothing journaled). Not local: it
// syncs again, and when it was local-only its partition line (none for the
// default partition) and then its memories are journaled in key order.
// Config "sync is not enabled for this store" with sync off.
EngineStatus set_partition_local_only(engine::Store& store, const ObjectKey& partition, bool local);

// The local-only partitions' keys in id order; empty with sync off.
std::vector<ObjectKey> local_only_partitions(engine::Store& store);

// The keys of the texts that read as sync keys, in set order; the others
// are left out.
std::vector<ObjectKey> parse_key_set(const std::set<std::string>& texts);

// With an organisation: shares the partition with it (its stream starts
// after the lines already journaled), or only clears its unshared mark when
// it is shared with that organisation already. Without one: unshares it
// here, and its partition line and memories are journaled for the personal
// stream. Refuses the default partition, local-only partitions and another
// organisation's partition.
EngineStatus share_partition(engine::Store& store, std::string_view partition,
                             const std::optional<std::string>& org_id);

// False with sync off.
bool is_partition_unshared(engine::Store& store, std::string_view partition);

// The organisation stream's position: set keeps `seeded` once it was set,
// reset clears it. Config when sync is off or the partition is not shared.
EngineStatus set_shared_cursor(engine::Store& store, std::string_view partition, state::SyncCursorMeta cursor,
                               bool seeded);
EngineStatus reset_shared_cursor(engine::Store& store, std::string_view partition, state::SyncCursorMeta cursor);

// Nothing when sync is off, the partition is not shared or the flag holds.
EngineStatus set_shared_read_only(engine::Store& store, std::string_view partition, bool read_only);

// Journals the partition (unless it is the default one) and then every
// live memory in it that is not connector content, in key order. The
// store's journal skips each line while synced operations are applied.
EngineStatus journal_partition_contents(engine::Store& store, const ObjectKey& partition);

}  // namespace tq::sync
