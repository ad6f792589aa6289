// tavelquorn/recent_forgets_list and undo_recent_forgets over the daemon's
// undo list. The list's own lock is never held across store work.
#include <map>
#include <set>
#include <variant>

#include "admin/admin_verbs.h"
#include "base/time.h"
#include "catalogue/admin_records.h"
#include "catalogue/record_json.h"
#include "handlers/arg_checks.h"
#include "handlers/json_strings.h"
#include "mcp/limits.h"
#include "ranking/text_units.h"

namespace tq::admin {
namespace {

using Entry = mcp::RecentForgetEntry;

// Upper limit on the text loaded into a preview; shorter memories are shown whole.
constexpr size_t kPreviewChars = 80;

// One forgotten memory (its pieces folded together) or archived partition.
struct RecentItem {
  // The entry of the first piece met; its key is the one that listings and undo results report.
  Entry entry;
  // Starts with the entry's own key, followed by the key of each further piece folded in. An
  // archive has exactly one, which undo takes with front().
  std::vector<ObjectKey> keys;
  std::string preview;
};

bool is_archive(const Entry& e) { return e.kind == Entry::Kind::kPartitionArchive; }

Json item_json(const RecentItem& item) {
  const Entry& e = item.entry;
  catalogue::RecentForget record;
  record.key = e.key;
  record.chunk_keys = e.chunk_keys;
  record.deleted_at_unix_ms = e.deleted_at_unix_ms;
  record.kind = is_archive(e) ? catalogue::ForgetKind::kPartitionArchive : catalogue::ForgetKind::kForget;
  record.partition_id = e.partition_id;
  record.client = e.client;
  record.mode = e.mode;
  record.restore_supersedes = e.restore_supersedes;
  Json out = catalogue::to_json(record);
  // An empty id means there is no partition to name, so the record's value is replaced by an
  // explicit null.
  if (e.partition_id.empty()) out["partition_id"] = nullptr;
  out["text_preview"] = item.preview;
  return out;
}

// Builds the items that both listing and undo work from, so the two group pieces in the same way.
// The live entries are fetched before the store guard is taken, and the guard is released on
// return, which lets undo take the exclusive lock afterwards.
std::vector<RecentItem> recent_items(AdminCall& call) {
  if (!call.services.recent_forgets) return {};
  const std::vector<Entry> live = call.services.recent_forgets->live(base::now_unix_ms());
  if (live.empty()) return {};
  std::vector<RecentItem> items;
  // Maps a memory group to an index in items rather than to a pointer, since push_back may move
  // the elements. Entries A1, B, A2, with A1 and A2 in one group, give two items: A1 holding both
  // keys, then B.
  std::map<ObjectKey, size_t> item_of_group;
  engine::StoreReadGuard guard = call.lock_gated();
  for (const Entry& entry : live) {
    auto key = parse_canonical_key(entry.key);
    // An entry whose key doesn't parse is left out, so it is neither listed nor undone, and it
    // stays in the undo list.
    if (!key.ok()) continue;
    if (is_archive(entry)) {
      items.push_back(RecentItem{entry, {*key}, "(archived partition)"});
      continue;
    }
    const std::optional<ObjectKey> group = guard->memory_group_of(*key);
    if (group) {
      if (auto met = item_of_group.find(*group); met != item_of_group.end()) {
        RecentItem& item = items[met->second];
        // Both lists must grow together: chunk_keys serves selection, the listing and the clean-up
        // of the undo list, while keys is what the store is asked to restore.
        item.entry.chunk_keys.push_back(entry.key);
        item.keys.push_back(*key);
        continue;
      }
    }
    std::string preview;
    // A memory that fails to load or is absent keeps an empty preview but is still listed.
    if (auto object = guard->load_object(*key); object.ok() && object->has_value()) {
      preview = std::string(ranking::first_chars((*object)->text, kPreviewChars));
    }
    // items.size() is the index the new item is about to get, so this has to come before the
    // push_back.
    if (group) item_of_group.emplace(*group, items.size());
    items.push_back(RecentItem{entry, {*key}, std::move(preview)});
  }
  return items;
}

// An empty set selects everything. Otherwise naming any one piece selects the whole memory,
// because its pieces are restored together.
bool selected(const RecentItem& item, const std::set<std::string>& wanted) {
  if (wanted.empty() || wanted.contains(item.entry.key)) return true;
  for (const std::string& k : item.entry.chunk_keys) {
    if (wanted.contains(k)) return true;
  }
  return false;
}

// The restored text is embedded with no store lock held: read under shared
// access, embedded, then saved under the exclusive lock (which checks it
// again).
EngineResult<engine::UndoOutcome> undo_forget(const AdminCall& call, const std::vector<ObjectKey>& keys,
                                              const std::optional<ObjectKey>& restore_supersedes) {
  std::string text;
  engine::SharedEmbedder embedder;
  {
    engine::StoreReadGuard guard = call.lock_gated();
    TQ_ASSIGN_OR_RETURN(auto read, guard->undo_text(keys));
    // A refusal is passed on as a successful outcome that holds UndoRefused, so the caller can
    // tell it from a store error.
    if (auto* refused = std::get_if<engine::UndoRefused>(&read)) return engine::UndoOutcome{std::move(*refused)};
    text = std::move(std::get<std::string>(read));
    // The handle is taken while the guard is held and used after it is gone, so embedding runs
    // without blocking the store.
    embedder = guard->embedder_handle();
  }
  TQ_ASSIGN_OR_RETURN(engine::EmbeddedPieces embedded, embedder->embed_memory_text(text));
  engine::HeldStoreGuard guard = call.lock_store(engine::HolderKind::named("undo_forget"));
  // The text that was embedded goes along with the pieces, giving the store what it needs to check
  // that both still match the keys.
  return guard->undo_forgets(keys, restore_supersedes, text, std::move(embedded));
}

}  // namespace

RpcResult<Json> recent_forgets_list(AdminCall& call, const Params&) {
  TQ_TRY(call.require_store());
  Json recent = Json::array();
  for (const RecentItem& item : recent_items(call)) recent.push_back(item_json(item));
  return Json{{"recent", std::move(recent)}};
}

RpcResult<Json> undo_recent_forgets(AdminCall& call, const Params& params) {
  TQ_ASSIGN_OR_RETURN(mcp::CallPermit permit, mcp::try_acquire_call_permit(call.server));
  TQ_TRY(call.require_store());
  // Without a keys member the set stays empty, which selected() reads as a request to undo every
  // recent item.
  std::set<std::string> wanted;
  if (params && params->is_object() && params->contains("keys")) {
    for (std::string& k : handlers::json_array_strings((*params)["keys"])) wanted.insert(std::move(k));
  }

  Json restored = Json::array();
  Json skipped = Json::array();
  std::vector<std::string> undone;
  // Each item is handled on its own: a failure or refusal goes to skipped with its reason, and the
  // loop carries on with the next.
  for (const RecentItem& item : recent_items(call)) {
    if (!selected(item, wanted)) continue;
    const std::string& from = item.entry.key;
    if (is_archive(item.entry)) {
      // Taken per archive and released at the end of the iteration, so the store is free between
      // items.
      engine::HeldStoreGuard guard = call.lock_store(engine::HolderKind::named("undo_forget"));
      auto restored_partition = guard->partitions().restore(item.keys.front());
      if (!restored_partition.ok()) {
        skipped.push_back(Json{{"key", from}, {"reason", restored_partition.error().to_string()}});
        continue;
      }
      restored.push_back(Json{{"from", from}, {"to", from}});
      undone.push_back(from);
      continue;
    }
    std::optional<ObjectKey> restore_supersedes;
    if (item.entry.restore_supersedes) {
      // A key that doesn't parse leaves restore_supersedes empty, and the undo goes ahead without
      // it.
      if (auto k = handlers::parse_object_key(*item.entry.restore_supersedes); k.ok()) restore_supersedes = *k;
    }
    auto outcome = undo_forget(call, item.keys, restore_supersedes);
    if (!outcome.ok()) {
      skipped.push_back(Json{{"key", from}, {"reason", outcome.error().to_string()}});
    } else if (const auto* refused = std::get_if<engine::UndoRefused>(&*outcome)) {
      skipped.push_back(Json{{"key", from}, {"reason", refused->reason}});
    } else {
      const auto& done = std::get<engine::UndoRestored>(*outcome);
      // The restored memory may have new keys; the first stands for it in the reply. With none
      // reported, the old key is given as both from and to.
      const std::string to = done.restored_keys.empty() ? from : done.restored_keys.front().to_string();
      restored.push_back(Json{{"from", from}, {"to", to}});
      undone.push_back(from);
      // The folded pieces have undo entries of their own. For A1 with A2 folded in, both keys must
      // be removed, or A2 would still be offered as a recent forget.
      for (const std::string& k : item.entry.chunk_keys) undone.push_back(k);
    }
  }

  if (call.services.recent_forgets) {
    // Only restored items are removed, so skipped ones can be tried again. A failed save is just
    // logged, because the store has already changed and the reply must still say what was
    // restored.
    if (auto saved = call.services.recent_forgets->remove_keys_and_save(undone); !saved.ok()) {
      call.diag("recent forgets not saved: " + saved.error());
    }
  }
  return Json{{"restored", std::move(restored)}, {"skipped", std::move(skipped)}};
}

}  // namespace tq::admin
