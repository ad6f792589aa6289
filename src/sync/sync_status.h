// The store's sync status for the status views: whether sync is on, how
// many journaled changes wait for the personal stream, whether the journal
// will be rebuilt, which partitions stay on this computer (with their
// names) and how often a recovery rewound the personal cursor. Also the
// store-level forms of the cursor repair that the open runs after a
// recovery lost committed records. The sync lock is held only to copy the
// state; the journal is read outside it, so the count is a snapshot.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/engine_error.h"
#include "engine/store.h"
#include "state/sync_meta.h"

namespace tq::sync {

// What the status says when every partition is kept on this computer: a
// restore from a snapshot that did not say which partitions sync leaves
// them all here, and nothing tells the person so but this.
inline constexpr std::string_view kNothingSyncsNote =
    "Nothing on this computer syncs: every partition is kept on this computer only, so nothing is sent and "
    "nothing shared is taken in. Choose the partitions that sync: run `tavelquorn_account local-only <partition> "
    "--off` for each one, or press its Sync button in the Account window.";

// {"enabled": false} with sync off; otherwise {"enabled", "pending",
// "needs_reseed", "kept_local": [{"id", "name"}] in id order, "loss_rewinds"},
// and "note" (kNothingSyncsNote) when every active partition is kept here.
// A journal that cannot be read counts 0 pending. Never fails.
nlohmann::ordered_json sync_status(engine::Store& store);

// {"id", "name"} of a partition id text: "unsorted" for the default
// partition, its display name, or the id itself when it has no readable
// record; none for a text that is not ULID text.
std::optional<nlohmann::ordered_json> partition_ref_json(const engine::Store& store, std::string_view id);

// The personal cursor rewound to the start of its history, counted and
// saved; false (nothing changed) with sync off, no cursor, a cursor at 0 or
// one without its history's first hash.
EngineResult<bool> rewind_sync_cursor(engine::Store& store);
// A copy of the personal cursor; none with sync off or no cursor.
std::optional<state::SyncCursorMeta> sync_cursor_copy(engine::Store& store);

}  // namespace tq::sync
