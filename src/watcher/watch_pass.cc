/*
 * Runs one cycle over the connectors, starting from a fresh load of the registry; when that fails
 * it returns before any watch is touched. The registrations in in.watched carry over from pass to
 * pass: they are compared with the registry, corrected, and then published as the route set the
 * event handler consults. Binding partitions may change the registry, so the snapshot given to the
 * syncs is taken after it. Connectors are then synced one by one until one ends with something
 * other than kDone.
 */
#include "watcher/watch_pass.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

#include "local_state/connector_registry.h"
#include "ingest/root_files.h"
#include "notes/vault_paths.h"
#include "watcher/connector_sync.h"
#include "watcher/registry_snapshot.h"
#include "watcher/source_bookkeeping.h"

namespace tq::watcher {
namespace {

using daemon::ConnectorEntry;
using daemon::ConnectorList;

// The pass uses this only in the log text and schedules nothing by it.
// LoopSettings::doubling_limit holds the same 300 seconds as the ceiling for unwatched connectors,
// so change both together.
constexpr uint64_t kUnwatchedRewalkSecs = 300;

// update_watch_list makes the same two tests separately, to log a different reason for each; keep
// them in agreement.
bool usable_root(const ConnectorEntry& entry) { return daemon::root_is_absolute(entry) && daemon::root_is_walkable(entry); }

// Brings the file watcher's registrations in line with the registry.
void update_watch_list(PassInputs& in, const ConnectorList& registry, const RegistrySnapshot& first,
                       WatchPassReport& report) {
  // Paused connectors are left out, so the comparison below drops their watch just as it does for
  // a removed connector.
  std::map<std::string, fs::path, std::less<>> desired;
  for (const ConnectorEntry& entry : registry)
    if (!entry.paused) desired[entry.connector_id] = fs::path(entry.root);

  // Trees the file watcher gave up are registered again below.
  std::set<fs::path> broken;
  if (in.file_watcher)
    for (fs::path& path : in.file_watcher->take_broken_roots()) broken.insert(std::move(path));

  std::vector<std::pair<std::string, fs::path>> to_unwatch;
  for (auto it = in.watched.begin(); it != in.watched.end();) {
    const auto wanted = desired.find(it->first);
    // Lost trees are reported by the path that was registered, which can differ from the
    // connector's root, so the root is turned into its watch target first.
    const bool lost = broken.contains(watch_target_for_root(it->second).path);
    // With a root moved from /a to /b, the entry goes, /a is queued for unwatching and /b becomes
    // a candidate. A lost tree is not queued, because the file watcher has already given it up;
    // erasing the entry is enough to have it registered again.
    if (wanted == desired.end() || !ingest::same_path(wanted->second, it->second) || lost) {
      if (!lost) to_unwatch.emplace_back(it->first, it->second);
      it = in.watched.erase(it);
    } else {
      ++it;
    }
  }

  std::vector<const ConnectorEntry*> candidates;
  // Whatever is not in in.watched is tried again on each pass, so a root that appears later is
  // picked up without a registry change.
  for (const ConnectorEntry& entry : registry) {
    if (entry.paused || in.watched.contains(entry.connector_id)) continue;
    if (!daemon::root_is_absolute(entry)) {
      in.log.line("connector " + entry.connector_id + " has a non-absolute root (" + entry.root +
                  "), not watching it until it's re-registered");
    } else if (!daemon::root_is_walkable(entry)) {
      in.log.line("connector " + entry.connector_id + "'s root doesn't exist, not watching: " + entry.root);
    } else {
      candidates.push_back(&entry);
    }
  }
  if (to_unwatch.empty() && candidates.empty()) return;

  const auto started = std::chrono::steady_clock::now();
  // Several connectors may share one watched folder (exports in one
  // folder): a folder stays watched while any of them needs it.
  const auto still_needed = [&](const WatchTarget& target) {
    // At this point in.watched holds only the roots that were kept, not the candidates. A folder
    // that only a candidate needs is therefore unwatched here and watched again below, which is
    // why unwatching must come first: in the other order the new registration would be removed.
    return std::any_of(in.watched.begin(), in.watched.end(), [&](const auto& kept) {
      const WatchTarget other = watch_target_for_root(kept.second);
      return other.path == target.path && other.folder_of_single_file == target.folder_of_single_file;
    });
  };
  for (const auto& [id, root] : to_unwatch) {
    const WatchTarget target = watch_target_for_root(root);
    if (!in.file_watcher || still_needed(target)) continue;
    if (auto removed = in.file_watcher->unwatch(target.path, !target.folder_of_single_file); !removed.ok())
      in.log.line("connector watch: failed to unwatch " + id + " (" + root.string() + "), ignoring: " + removed.error());
  }
  std::vector<const ConnectorEntry*> added;
  std::set<std::string> seen;
  for (const ConnectorEntry* entry : candidates) {
    if (!seen.insert(entry->connector_id).second) continue;
    const WatchTarget target = watch_target_for_root(entry->root);
    if (in.file_watcher) {
      if (auto watched = in.file_watcher->watch(target.path, !target.folder_of_single_file); !watched.ok()) {
        in.log.line("failed to watch connector " + entry->connector_id + " at " + entry->root + ": " +
                    watched.error() + "; it will be re-walked every " + std::to_string(kUnwatchedRewalkSecs) + "s");
        // The connector stays out of in.watched, so the next pass tries to watch it again.
        report.unwatched.push_back(entry->connector_id);
        continue;
      }
    }
    added.push_back(entry);
  }
  report.watch_rebuild = std::chrono::steady_clock::now() - started;
  // Registering can take a while, so the registry is compared with the snapshot taken before it
  // was loaded; an edit made meanwhile is reported to the loop.
  if (first.changed_since(in.store_dir)) report.registry_changed = true;
  for (const ConnectorEntry* entry : added) {
    in.log.line("now watching connector " + entry->connector_id + " at " + entry->root);
    in.watched[entry->connector_id] = fs::path(entry->root);
  }
}

// The folder names connectors re-included, and the watched roots in their
// given and canonical forms, for the event handler and the folder watches.
void publish_watch_set(PassInputs& in, const ConnectorList& registry) {
  std::set<std::string> include_names;
  for (const ConnectorEntry& entry : registry) notes::collect_top_level_names(entry.include_folders, include_names);
  std::set<fs::path> roots;
  // Both forms go in because a notice may name a file through either one.
  for (const auto& [id, root] : in.watched)
    for (fs::path& form : path_and_canonical(root)) roots.insert(std::move(form));
  bool includes_changed = false;
  {
    std::unique_lock lock(in.watch_set.mutex);
    // The comparison must precede the move, which empties the new set.
    includes_changed = in.watch_set.include_names != include_names;
    in.watch_set.include_names = std::move(include_names);
    in.watch_set.roots = std::move(roots);
  }
  // Called after the lock is released, because the folder rule the file watcher was given takes
  // the same mutex.
  if (includes_changed && in.file_watcher) in.file_watcher->rescan_folders();
}

// Connectors never synced in full come first; the others start at a
// different one for every pass that ran out of budget.
std::vector<const ConnectorEntry*> sync_order(const PassInputs& in, const ConnectorList& registry, uint64_t rotation) {
  // The pointers lead into registry, so the list must not be reassigned while the result is in
  // use.
  std::vector<const ConnectorEntry*> first;
  std::vector<const ConnectorEntry*> rest;
  for (const ConnectorEntry& entry : registry)
    (ingest::is_first_sync_done(in.store_dir, entry.connector_id) ? rest : first).push_back(&entry);
  // With A, B and C in rest and a rotation of 4, 4 % 3 = 1 gives B, C, A. The check for an empty
  // list avoids a division by zero.
  if (!rest.empty()) std::rotate(rest.begin(), rest.begin() + static_cast<ptrdiff_t>(rotation % rest.size()), rest.end());
  first.insert(first.end(), rest.begin(), rest.end());
  return first;
}

}  // namespace

WatchPassReport watch_pass(PassInputs& in, const WatchScope& scope, PassBudget& budget) {
  WatchPassReport report;
  // Taken before the load, so an edit that lands between the two shows up as a change instead of
  // being missed.
  const RegistrySnapshot first = RegistrySnapshot::take(in.store_dir);
  store::FileSystem& files = *in.store.file_system();
  auto loaded = daemon::load_connector_registry(in.store_dir, files);
  if (!loaded.ok()) {
    in.log.line("connector watch: failed to reload registry: " + loaded.error().to_string());
    return report;
  }
  ConnectorList registry = std::move(loaded).value();
  report.scope = scope.text();
  report.registry_loaded = true;

  // Watches are registered before any connector is walked, so a file that changes during the walk
  // can still be announced.
  update_watch_list(in, registry, first, report);
  publish_watch_set(in, registry);

  auto bound = bind_pending_partitions(in.store, in.store_dir);
  if (!bound.ok()) {
    in.log.line("connector watch: couldn't bind a vault to its chosen partition yet: " + bound.error().to_string());
  } else if (*bound > 0) {
    // If the reload fails, the pass goes on with the list it already has.
    if (auto reloaded = daemon::load_connector_registry(in.store_dir, files); reloaded.ok()) registry = std::move(*reloaded);
  }

  const RegistrySnapshot baseline = RegistrySnapshot::take(in.store_dir);
  struct stat st {};
  if (::stat((in.store_dir / "first_sync_done").c_str(), &st) != 0) {
    // Without the first_sync_done entry in the store folder, all connectors now registered are
    // marked as synced. This must run before sync_order, which reads the marks to decide who goes
    // first.
    for (const ConnectorEntry& entry : registry) (void)ingest::mark_first_sync_done(in.store_dir, entry.connector_id);
  }

  for (const ConnectorEntry* entry : sync_order(in, registry, budget.rotation())) {
    if (entry->paused) {
      report.rows.push_back(ConnectorPassOutcome::skipped(entry->connector_id, "paused"));
      continue;
    }
    if (!usable_root(*entry)) {
      report.rows.push_back(ConnectorPassOutcome::skipped(entry->connector_id, "root not absolute or not a directory"));
      in.status.update(entry->connector_id, [](ConnectorWatchStatus& status) { status.root_missing = true; });
      continue;
    }
    const SyncEnd end = sync_connector(in, registry, *entry, baseline, scope, budget, report);
    // Connectors after this one get no row in this pass.
    if (end != SyncEnd::kDone) break;
  }
  return report;
}

}  // namespace tq::watcher
