// What a call may see of the store: the source-kind tags hidden from a
// remote call, the partitions that hold nothing a remote call may see, the
// partitions a listing leaves out (archived ones, those outside a relay
// scope), and the label of what a listing or search covered. A remote call
// never learns of what it may not see: hidden memories and partitions are
// answered exactly as missing ones. Which source kinds a remote call may
// see is the source-kind table's rule over the connector registry. Reads the
// store the caller holds (any mode) and the registry; changes nothing.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/object_key.h"
#include "engine/store.h"
#include "handlers/call_context.h"

namespace tq::handlers {

// The "sourcekind:<slug>" tags the call may not see; empty for a local call.
std::vector<std::string> relay_hidden_source_tags(const CallContext& call, const engine::Store& store);

// True when the partition holds at least one memory and every one of them
// carries one of `hidden_tags`. False for an empty partition, no tags, or a
// store opened without its filter index.
bool partition_only_hidden_sources(const engine::Store& store, const ObjectKey& partition,
                                   const std::vector<std::string>& hidden_tags);

// Whether a remote call must take the key for one that does not exist: its
// index entry names something other than a memory (a partition, a source
// state), or the memory carries one of `hidden_tags`. A key without an entry,
// or whose memory cannot be read, is not hidden here (its users find that
// out themselves).
bool hidden_from_remote(const engine::Store& store, const ObjectKey& key, const std::vector<std::string>& hidden_tags);

// The partitions whose memories the call may not see: the archived ones
// when asked, and every partition outside a relay scope that names
// partitions (all of them when none of its names is a partition id).
EngineResult<std::set<ObjectKey>> hidden_partition_set(const CallContext& call, const engine::Store& store,
                                                       bool include_archived);

// "all_active" (active-only) or "all" without a partition; "unsorted" for
// the default one; an active partition's display name unless it is a
// reserved word; "id:<ulid>" otherwise.
std::string partition_scope_label(const engine::Store& store, const std::optional<ObjectKey>& partition,
                                  bool active_only);

}  // namespace tq::handlers
