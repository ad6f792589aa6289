/*
 * Supports a folder watcher with event filtering, small marker and registry reads, and trace
 * lines. An event is first judged relevant or not, then reduced to the paths that concern a
 * watched root; both steps work on a snapshot of the watch set and on the registry path in its
 * given and resolved forms. The remaining parts keep per-connector generations, per-path admission
 * counts with time used, and a per-thread scope depth. Generations are guarded by their own mutex,
 * while the budget takes no lock here.
 */
#include "ingest/watch_bookkeeping.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/atomic_file.h"
#include "base/text.h"
#include "ingest/link_graph.h"
#include "ingest/root_files.h"
#include "ingest/walk_rules.h"
#include "store/replaced_file.h"

namespace tq::ingest {

namespace fs = std::filesystem;

namespace {

// Each thread has its own depth, so entering a scope on one thread is not seen on another.
thread_local uint32_t tls_scope_depth = 0;

// Events may name the resolved location of a symlinked path, so both spellings are needed for
// comparison. If resolving fails, for instance because the file does not exist yet, only the given
// form is used.
std::vector<fs::path> path_and_canonical(const fs::path& path) {
  std::vector<fs::path> forms = {path};
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  if (!ec && canonical != path) forms.push_back(canonical);
  return forms;
}

bool lies_under(const fs::path& path, const fs::path& root) { return path_starts_with(path.lexically_normal(), root.lexically_normal()); }

bool is_registry_event_path(const fs::path& path, const std::vector<fs::path>& registry_forms) {
  return std::any_of(registry_forms.begin(), registry_forms.end(),
                     [&](const fs::path& form) { return is_registry_file_path(path, form); });
}

struct WatchSetCopy {
  std::set<fs::path> roots;
  std::set<std::string> include_names;
};

// Copies both sets under one shared lock, so they belong to the same moment and the path checks
// afterwards do not hold up a writer.
WatchSetCopy copy_watch_set(WatchSet& watch_set) {
  std::shared_lock lock(watch_set.mutex);
  return WatchSetCopy{watch_set.roots, watch_set.include_names};
}

// The path lies under a watched root and not inside a folder the walk skips.
bool routed_to_a_root(const fs::path& path, const WatchSetCopy& watched) {
  for (const fs::path& root : watched.roots) {
    // The ignored-folder test sees only the part below the root. With root "/home/build/notes",
    // the "build" above it does not hide the notes. A path ignored under one root can still be
    // accepted through another root nested deeper.
    if (lies_under(path, root) &&
        !is_in_ignored_folder(path.lexically_normal().lexically_relative(root.lexically_normal()),
                              watched.include_names)) {
      return true;
    }
  }
  return false;
}

std::string_view kind_name(WatchEvent::Kind kind) {
  switch (kind) {
    case WatchEvent::Kind::Any: return "Any";
    case WatchEvent::Kind::Access: return "Access";
    case WatchEvent::Kind::Create: return "Create";
    case WatchEvent::Kind::Modify: return "Modify";
    case WatchEvent::Kind::Remove: return "Remove";
    case WatchEvent::Kind::Other: return "Other";
  }
  return "Other";
}

std::string debug_option(const std::optional<std::string>& value) {
  return value ? "Some(" + base::debug_quoted(*value) + ")" : "None";
}

std::string debug_paths(const std::vector<fs::path>& paths) {
  std::string out = "[";
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i) out += ", ";
    out += base::debug_quoted(paths[i].string());
  }
  return out + "]";
}

uint64_t whole_ms(std::chrono::nanoseconds d) {
  // Fractions are cut off, so 1,999,999 ns gives 1; negative durations give 0 instead of wrapping
  // in the unsigned cast.
  return d.count() <= 0 ? 0 : static_cast<uint64_t>(d.count()) / 1000000;
}

}  // namespace

void ConnectorGenerations::bump(std::string_view connector_id) {
  std::lock_guard lock(mutex_);
  auto it = generations_.find(connector_id);
  // An unknown id starts at 0 and is raised at once, so the first bump yields 1 and differs from
  // the 0 that current() reports for an id never bumped.
  if (it == generations_.end()) it = generations_.emplace(std::string(connector_id), 0).first;
  ++it->second;
}

uint64_t ConnectorGenerations::current(std::string_view connector_id) const {
  std::lock_guard lock(mutex_);
  const auto it = generations_.find(connector_id);
  return it == generations_.end() ? 0 : it->second;
}

fs::path first_sync_done_path(const fs::path& store_dir, std::string_view connector_id) {
  return store_dir / "first_sync_done" / (connector_file_stem(connector_id) + ".done");
}

bool is_first_sync_done(const fs::path& store_dir, std::string_view connector_id) {
  struct stat st {};
  // Uses lstat, so a symlink counts as the marker even when its target is gone. Any failure, not
  // just a missing file, reads as not done.
  return ::lstat(first_sync_done_path(store_dir, connector_id).c_str(), &st) == 0;
}

IoStatus mark_first_sync_done(const fs::path& store_dir, std::string_view connector_id) {
  const fs::path marker = first_sync_done_path(store_dir, connector_id);
  struct stat st {};
  if (::lstat(marker.c_str(), &st) == 0) return {};
  std::error_code ignored;
  // The error can be ignored because, if the folder is still missing, the open below fails and
  // reports it.
  fs::create_directories(marker.parent_path(), ignored);
  // Without O_EXCL, a marker that another caller creates after the check above still counts as
  // success. O_NOFOLLOW makes the open fail on a symlink, and a newly created file is accessible
  // to its owner only.
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return make_err(IoError::from_os(errno, marker.string()));
  ::close(fd);
  return {};
}

EngineResult<state::ConnectorRegistry> load_connector_registry(const fs::path& store_dir, store::FileSystem& files) {
  auto text = store::read_whole_text(store_dir / "connectors.json", files);
  if (!text.ok()) {
    // A missing file means that no connector is registered yet, so it gives an empty registry;
    // other read failures and unparsable text stay errors.
    if (text.error().is_not_found()) return state::ConnectorRegistry{};
    return make_err(EngineError::io(std::move(text).error()));
  }
  auto registry = state::read_connector_registry_json(*text);
  if (!registry.ok()) return make_err(EngineError::config("connectors.json: " + registry.error().to_string()));
  return std::move(registry).value();
}

bool connector_still_registered(const fs::path& store_dir, std::string_view connector_id, const fs::path& root,
                                store::FileSystem& files) {
  auto registry = load_connector_registry(store_dir, files);
  // An unreadable registry gives the same answer as an absent connector, so false alone does not
  // prove removal.
  if (!registry.ok()) return false;
  for (const state::ConnectorEntry& entry : registry->connectors) {
    // Both must match: a connector whose id now points at another folder no longer counts as
    // registered for the old root.
    if (entry.connector_id == connector_id && same_path(entry.root, root)) return true;
  }
  return false;
}

std::optional<fs::path> path_under_root(const fs::path& root, const std::optional<fs::path>& canonical_root,
                                        const fs::path& path) {
  // A path already below the root is returned as given, without normalizing it.
  if (lies_under(path, root)) return path;
  if (canonical_root && lies_under(path, *canonical_root)) {
    // Rewrites a resolved path in terms of the configured root. If "/home/a/notes" links to
    // "/data/notes", then "/data/notes/x.md" becomes "/home/a/notes/x.md".
    return root / path.lexically_normal().lexically_relative(canonical_root->lexically_normal());
  }
  return std::nullopt;
}

bool is_registry_file_path(const fs::path& path, const fs::path& registry_path) {
  if (!path.has_parent_path() || !registry_path.has_parent_path()) return false;
  // Parents are compared as written, without resolving links, which is why callers here try each
  // registry form in turn.
  if (path.parent_path() != registry_path.parent_path()) return false;
  const std::string name = path.filename().string();
  // Names such as "connectors.json.tmp" count too, so sibling files written while the registry is
  // being replaced also trigger.
  return name == "connectors.json" || name.starts_with("connectors.json.");
}

bool is_in_ignored_folder(const fs::path& relative, const std::set<std::string>& include_names) {
  for (const fs::path& part : relative) {
    // An event on the root itself has the relative path "." and is therefore not ignored. The last
    // component is tested like the others, so a file named like a skipped folder is ignored as
    // well.
    if (part.empty() || part == "." || part == ".." || part == part.root_name() || part == part.root_directory()) continue;
    if (is_skipped_dir_name(part.string(), include_names)) return true;
  }
  return false;
}

bool is_relevant_watch_event(const WatchEvent& event, const fs::path& registry_path, WatchSet& watch_set) {
  // Comes before the rescan test, so an access event is dropped even when it carries the rescan
  // flag.
  if (event.kind == WatchEvent::Kind::Access) return false;
  // A rescan request means events may have been lost, so the listed paths cannot be used to rule
  // the event out.
  if (event.need_rescan) return true;
  const std::vector<fs::path> registry_forms = path_and_canonical(registry_path);
  const WatchSetCopy watched = copy_watch_set(watch_set);
  for (const fs::path& path : event.paths) {
    if (is_registry_event_path(path, registry_forms) || routed_to_a_root(path, watched)) return true;
  }
  return false;
}

std::vector<fs::path> relevant_event_paths(const WatchEvent& event, const fs::path& registry_path, WatchSet& watch_set) {
  // An empty list here means the event cannot be narrowed to particular paths. The same result
  // comes back when no path is routed, so use is_relevant_watch_event to tell these cases apart.
  if (event.need_rescan) return {};
  const std::vector<fs::path> registry_forms = path_and_canonical(registry_path);
  // All paths are checked for the registry before any is collected, because a registry change can
  // affect more than the paths beside it in the event.
  for (const fs::path& path : event.paths) {
    if (is_registry_event_path(path, registry_forms)) return {};
  }
  const WatchSetCopy watched = copy_watch_set(watch_set);
  std::vector<fs::path> routed;
  for (const fs::path& path : event.paths) {
    if (routed_to_a_root(path, watched)) routed.push_back(path);
  }
  return routed;
}

std::string watch_event_trace_line(const WatchEvent& event, bool relevant) {
  return "connector watch trace: notify event kind=" + std::string(kind_name(event.kind)) +
         " paths=" + debug_paths(event.paths) + " flag=" + debug_option(event.flag) +
         " need_rescan=" + (event.need_rescan ? "true" : "false") + " info=" + debug_option(event.info) +
         " relevant=" + (relevant ? "true" : "false");
}

ConnectorPassSummary ConnectorPassSummary::skipped(std::string_view connector_id, std::string_view reason) {
  ConnectorPassSummary summary;
  summary.connector_id = std::string(connector_id);
  summary.skip_reason = std::string(reason);
  return summary;
}

std::string ConnectorPassSummary::trace_text() const {
  std::string text = base::debug_quoted(connector_id);
  // A skipped connector shows only its reason and leaves the counters out.
  if (skip_reason) return text + " skipped (" + *skip_reason + ")";
  return text + " synced=" + std::to_string(synced) + " deleted=" + std::to_string(deleted) +
         " failed=" + std::to_string(failed) + " budget_exhausted=" + (budget_exhausted ? "true" : "false") +
         " pending=" + std::to_string(pending) + " reindex_deferred=" + std::to_string(reindex_deferred);
}

std::string watch_pass_trace_line(const PassTrace& pass) {
  uint64_t synced = 0;
  std::string connectors;
  for (size_t i = 0; i < pass.connectors.size(); ++i) {
    synced += pass.connectors[i].synced;
    if (i) connectors += "; ";
    connectors += pass.connectors[i].trace_text();
  }
  return "connector watch trace: pass complete trigger=" + pass.trigger + " coalesced=" + std::to_string(pass.coalesced) +
         " waited_ms=" + std::to_string(whole_ms(pass.waited)) + " elapsed_ms=" + std::to_string(whole_ms(pass.elapsed)) +
         " watch_rebuild_ms=" + std::to_string(whole_ms(pass.watch_rebuild)) +
         " registry_loaded=" + (pass.registry_loaded ? "true" : "false") + " sources_synced=" + std::to_string(synced) +
         " scope=" + pass.scope + " connectors=[" + connectors + "] relevance_roots=" + debug_paths(pass.relevance_roots);
}

bool WatchIngestBudget::admit(std::string_view source_path) {
  auto it = admitted_.find(source_path);
  if (it == admitted_.end()) it = admitted_.emplace(std::string(source_path), 0).first;
  // With a cap of 2, the first two calls for a path return true and the third false. Refused calls
  // leave the count at the cap, and each path is counted separately.
  if (it->second >= per_path_cap_) return false;
  ++it->second;
  return true;
}

void WatchIngestBudget::add_elapsed(std::chrono::steady_clock::time_point since) {
  add_used(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - since));
}

void WatchIngestBudget::add_used(std::chrono::nanoseconds elapsed) {
  // Zero and negative spans are ignored, so this call cannot lower the time used.
  if (elapsed.count() > 0) used_ += elapsed;
}

// Scopes nest: each enter needs one leave on the same thread, and the depth returns to 0 only
// after the outermost leave.
void enter_thread_scope() { ++tls_scope_depth; }
void leave_thread_scope() {
  // An unmatched leave stays at 0; decrementing would wrap the unsigned depth to 4294967295 and
  // make the thread look deeply nested.
  if (tls_scope_depth > 0) --tls_scope_depth;
}
uint32_t thread_scope_depth() { return tls_scope_depth; }

}  // namespace tq::ingest
