/*
 * Lists the sources under a connector's root, by a threaded folder walk or through a source kind's
 * reader, and judges single paths by similar rules. In the walk, run lists the root, the pool's
 * threads list the subfolders that turn up, and take merges the results. Each thread number picks
 * its own WalkShard, while the root, names and filters are const and shared. take needs the sorted
 * order built as the walk ends, so it must follow a successful run.
 */
#include "ingest/connector_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <memory>

#include "base/atomic_file.h"
#include "base/log.h"
#include "ingest/file_ingest.h"
#include "ingest/private_reason.h"
#include "ingest/root_files.h"
#include "ingest/vault_ignore.h"
#include "ingest/walk_pool.h"
#include "ingest/walk_rules.h"
#include "notes/text_scan.h"
#include "notes/vault_paths.h"
#include "platform/folder_entries.h"

namespace tq::ingest {

namespace fs = std::filesystem;

namespace {

void walk_message(std::string_view text) { base::log_text_with_tag("tavelquorn", text); }

enum class EntryType { Directory, File, Link, Other, Unknown };

// Some file systems report DT_UNKNOWN for their entries; visit then has to look at the entry
// itself.
EntryType type_of(unsigned char d_type) {
  switch (d_type) {
    case DT_DIR: return EntryType::Directory;
    case DT_REG: return EntryType::File;
    case DT_LNK: return EntryType::Link;
    case DT_UNKNOWN: return EntryType::Unknown;
    default: return EntryType::Other;
  }
}

// Never gives Unknown, so an entry typed by its mode always reaches a settled case in visit.
EntryType type_of_mode(mode_t mode) {
  if (S_ISDIR(mode)) return EntryType::Directory;
  if (S_ISREG(mode)) return EntryType::File;
  if (S_ISLNK(mode)) return EntryType::Link;
  return EntryType::Other;
}

// The name joined onto its folder's raw bytes, "\" made "/".
std::string child_bytes(const std::string& dir_bytes, std::string_view name) {
  std::string rel = dir_bytes.empty() ? std::string(name) : dir_bytes + "/" + std::string(name);
  std::replace(rel.begin(), rel.end(), '\\', '/');
  return rel;
}

// The same in source URI form, onto a folder's URI: "\" made "/" before
// the name's bytes are escaped, so that every "\" left is an escape.
std::string child_relative(const std::string& dir_relative, std::string_view name) {
  std::string slashed(name);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  // Only the new name is escaped; dir_relative is already in URI form and would otherwise be
  // escaped twice.
  const std::string uri_name = source_uri_form(slashed);
  return dir_relative.empty() ? uri_name : dir_relative + "/" + uri_name;
}

// fs::canonical resolves every link and needs the path to exist, so a dangling link or unreadable
// folder gives none. Callers treat none as not inside the root.
std::optional<fs::path> canonical_or_none(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return canonical;
}

// A folder waiting to be listed, by its name in its parent: the parent's
// descriptor stays open while any of its subfolders waits, and each is
// opened from it, never by path.
struct PendingFolder {
  // Shared by all waiting siblings; the descriptor closes when the last holder lets go.
  std::shared_ptr<const platform::UniqueFd> parent;
  std::string name;
  std::string full;      // as messages and entries show it
  std::string relative;  // source URI form
};

// Sorting these small keys avoids moving whole entries about. The view points into an entry's
// source_uri, so the entries must neither grow nor be reordered while keys are in use.
struct SortKey {
  std::string_view uri;  // of entries[index]
  uint32_t index;
};

// What one walking thread found; the shards are put together at the end.
struct WalkShard {
  std::vector<SourceEntry> entries;
  std::vector<std::optional<FileSignature>> signatures;  // one for each of entries
  std::set<std::string> keep_paths;
  std::vector<PrivateFile> private_files;
  // Turns false when a folder or directory entry could not be read. Skipped names and unresolved
  // links leave it true.
  bool complete = true;
  std::vector<SortKey> order;        // entries in source URI order, once the walk is over
  std::vector<PendingFolder> found;  // subfolders of the folder being listed
  // One buffer for each thread is enough because list never calls itself; subfolders go through
  // the pool.
  std::vector<char> buffer = std::vector<char>(32 * 1024);
};

class FolderWalker {
 public:
  FolderWalker(fs::path root, const ScanSettings& settings)
      : root_(std::move(root)),
        root_text_(root_.string()),
        root_prefix_(child_prefix_of(root_)),
        include_names_(include_names_of(settings)),
        filters_(vault_ignore_filters(root_, settings.exclude_folders)),
        canonical_root_(canonical_or_none(root_)),
        nested_roots_(settings.nested_roots),
        private_check_(settings.private_check),
        shards_(walk_thread_count()) {}

  // Failing to open the root fails the whole scan, whereas a subfolder that can't be opened only
  // marks its shard incomplete.
  EngineStatus run() {
    // Drops the notes of an earlier walk of this root before visit records new ones.
    sources::clear_walk_notes(root_text_);
    auto root_fd = open_root_dir(root_);
    if (!root_fd.ok()) return make_err(EngineError::io(std::move(root_fd).error()));
    WalkPool<PendingFolder> pool(
        shards_.size(), [this](PendingFolder&& folder, size_t thread) { walk_subfolder(std::move(folder), thread); },
        [this](size_t thread) { sort_shard(shards_[thread]); });
    pool_ = &pool;
    // Listing the root first gives the pool its first folders. The empty relative path keeps a
    // leading "/" off the top-level names.
    list(std::make_shared<const platform::UniqueFd>(std::move(root_fd).value()), root_text_, root_prefix_, "", 0);
    pool.run();
    // The pool is local to this call, so the pointer must not outlive it.
    pool_ = nullptr;
    return {};
  }

  // Entries and their signatures from every shard, in source URI order:
  // the shards' sorted runs merged, each entry moved once.
  ScanOutcome take() {
    ScanOutcome outcome;
    size_t total = 0;
    for (WalkShard& shard : shards_) {
      total += shard.entries.size();
      outcome.keep_paths.merge(shard.keep_paths);
      outcome.complete = outcome.complete && shard.complete;
      std::move(shard.private_files.begin(), shard.private_files.end(), std::back_inserter(outcome.private_files));
    }
    // Private files arrive grouped by shard, and which thread met which file varies; sorting makes
    // the result the same from run to run.
    std::sort(outcome.private_files.begin(), outcome.private_files.end(),
              [](const PrivateFile& a, const PrivateFile& b) { return a.source_uri < b.source_uri; });
    outcome.entries.reserve(total);
    outcome.signatures.reserve(total);
    // next[s] is the first key of shard s not yet merged. With URIs a, d in shard 0 and b, c in
    // shard 1, the loop takes from shards 0, 1, 1, 0.
    std::vector<size_t> next(shards_.size(), 0);
    for (size_t placed = 0; placed < total; ++placed) {
      // shards_.size() means no shard chosen yet. While placed is below total some shard still has
      // a key, provided every shard was sorted, so the index is valid after the inner loop.
      size_t from = shards_.size();
      for (size_t s = 0; s < shards_.size(); ++s) {
        if (next[s] == shards_[s].order.size()) continue;
        if (from == shards_.size() || shards_[s].order[next[s]].uri < shards_[from].order[next[from]].uri) from = s;
      }
      WalkShard& shard = shards_[from];
      // The key is used up before its entry is moved out, because the move may change the string
      // its view points to. Signature and entry come from the same index, which keeps the two
      // result vectors in step.
      const uint32_t index = shard.order[next[from]++].index;
      outcome.signatures.push_back(shard.signatures[index]);
      outcome.entries.push_back(std::move(shard.entries[index]));
    }
    return outcome;
  }

 private:
  // What a name below the root is appended to, as fs::path's "/" would
  // join them (a root given with a trailing separator gets none added).
  static std::string child_prefix_of(const fs::path& root) {
    // "/v" joins to "/v/x" and "/v/" does too; dropping the last character leaves "/v/" for both.
    const std::string joined = (root / "x").string();
    return joined.substr(0, joined.size() - 1);
  }

  bool is_nested_root(const std::string& full) const {
    // Returning early saves building a path for each file and folder when no other connector lies
    // inside this root.
    if (nested_roots_.empty()) return false;
    const fs::path path(full);
    return std::any_of(nested_roots_.begin(), nested_roots_.end(), [&](const fs::path& n) { return same_path(n, path); });
  }

  // On each walking thread once the walk is over: its own entries in
  // source URI order, so that only a merge is left for the end.
  static void sort_shard(WalkShard& shard) {
    // The keys are made only now because a growing entries vector would move its strings and leave
    // the views dangling.
    shard.order.reserve(shard.entries.size());
    for (size_t i = 0; i < shard.entries.size(); ++i)
      shard.order.push_back(SortKey{shard.entries[i].source_uri, static_cast<uint32_t>(i)});
    std::sort(shard.order.begin(), shard.order.end(), [](const SortKey& a, const SortKey& b) { return a.uri < b.uri; });
  }

  void walk_subfolder(PendingFolder folder, size_t thread) {
    WalkShard& shard = shards_[thread];
    auto child = open_child_dir(folder.parent->get(), folder.name, folder.full);
    // Lets go of the parent before this folder is listed, so its descriptor can close as soon as
    // no other holder needs it.
    folder.parent.reset();
    if (!child.ok()) {
      walk_message("connector walk: couldn't read " + folder.full + " (" + child.error().text() +
                   "); skipping this subdirectory, the walk is now incomplete");
      // The whole subtree is missing from the outcome, but the rest of the walk goes on.
      shard.complete = false;
      return;
    }
    // Built once for each folder, so that visit only has to append the name.
    const std::string prefix = folder.full + "/";
    list(std::make_shared<const platform::UniqueFd>(std::move(child).value()), folder.full, prefix, folder.relative,
         thread);
  }

  // Lists one open folder: its files into the thread's shard, its
  // subfolders onto the shared stack, holding `folder` open for them.
  void list(const std::shared_ptr<const platform::UniqueFd>& folder, const std::string& dir_full,
            const std::string& prefix, const std::string& dir_relative, size_t thread) {
    WalkShard& shard = shards_[thread];
    platform::FolderEntries entries(folder->get(), shard.buffer);
    for (;;) {
      // An error, an empty optional at the end of the folder, and an entry are three separate
      // results. After an error the rest of this folder is not read, but what was already found is
      // kept.
      auto entry = entries.next();
      if (!entry.ok()) {
        walk_message("connector walk: a directory entry under " + dir_full + " couldn't be read (" +
                     base::os_error_text(entry.error().code) + "); skipping it, the walk is now incomplete");
        shard.complete = false;
        break;
      }
      if (!*entry) break;
      visit(folder, dir_full, prefix, dir_relative, (*entry)->name, type_of((*entry)->type), shard);
    }
    // Subfolders are handed over in one call after the listing, also when it broke off early.
    pool_->add(shard.found);
  }

  // `name` is a C string (it ends where the listing's record does).
  void visit(const std::shared_ptr<const platform::UniqueFd>& folder, const std::string& dir_full,
             const std::string& prefix, const std::string& dir_relative, std::string_view name, EntryType type,
             WalkShard& shard) {
    if (name.front() == '.') {
      // ".<name>.icloud": a cloud file not downloaded; keep what is stored.
      if (name.size() > 7 && name.ends_with(".icloud")) {
        shard.keep_paths.insert(child_relative(dir_relative, name.substr(1, name.size() - 8)));
      }
      return;
    }
    if (name.size() >= 2 && name.starts_with("~$")) return;
    const int dir_fd = folder->get();
    std::string full = prefix;
    full.append(name);
    std::string relative = child_relative(dir_relative, name);
    struct stat st {};
    // True once st holds this entry's own status, which spares the file case a second fstatat.
    bool looked = false;
    if (type == EntryType::Unknown) {
      looked = true;
      // The link itself is looked at, not its target, so that a link still goes to visit_link and
      // its checks.
      if (::fstatat(dir_fd, name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        walk_message("connector walk: a directory entry under " + dir_full + " couldn't be read (" +
                     base::os_error_text(errno) + "); skipping it, the walk is now incomplete");
        shard.complete = false;
        return;
      }
      type = type_of_mode(st.st_mode);
    }
    switch (type) {
      case EntryType::Link:
        visit_link(dir_fd, std::move(full), std::move(relative), name, shard);
        return;
      case EntryType::Directory: {
        // A folder skipped here hides everything below it. That is a rule and not a failure, so
        // the walk still counts as complete. A nested root is left for its own connector to list.
        if (is_skipped_dir_name(name, include_names_) || is_nested_root(full) || is_ignored(filters_, relative, true))
          return;
        // Copying the shared pointer keeps the parent's descriptor open until this subfolder has
        // been opened from it.
        shard.found.push_back(PendingFolder{folder, std::string(name), std::move(full), std::move(relative)});
        return;
      }
      case EntryType::File: {
        if (sources::is_ignored_repo_entry(name, false) || is_nested_root(full)) return;
        fs::path path(std::move(full));
        // This comes before the ignore filters, so a chat export that a filter would hide is still
        // noted.
        if (std::optional<std::string> chat = sources::detect_chat_export_kind(path)) {
          sources::record_walk_note(root_text_, relative, *chat);
          return;
        }
        // The filters run first, so an ignored file is neither read for the private check nor
        // reported as private.
        if (is_ignored(filters_, relative, false) || left_out_as_private(name, relative, path, shard)) return;
        shard.entries.push_back(SourceEntry{std::nullopt, std::move(relative), std::move(path), root_});
        // Every entry gets a slot, empty at first, so that signatures[i] always belongs to
        // entries[i].
        shard.signatures.emplace_back();
        // The per-file decision judges a file it will take by this look
        // rather than a second stat by its full path.
        if (!is_ingestible_entry(shard.entries.back())) return;
        if (!looked) looked = ::fstatat(dir_fd, name.data(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        // If the file was swapped for a link or something else since the listing, the slot stays
        // empty.
        if (looked && S_ISREG(st.st_mode)) shard.signatures.back() = signature_of(st);
        return;
      }
      default:
        // Sockets, pipes and devices are not files a reader can take in.
        return;
    }
  }

  // A file named like a secret's that the private check calls private,
  // noted with the check's reason.
  bool left_out_as_private(std::string_view name, const std::string& relative, const fs::path& path,
                           WalkShard& shard) const {
    // The cheap name test decides whether the file is examined at all; a file with any other name
    // is never private here.
    if (!is_secret_file_name(name)) return false;
    std::optional<std::string> reason = private_reason_of(root_, relative, path, private_check_);
    if (!reason) return false;
    shard.private_files.push_back(PrivateFile{relative, std::move(*reason)});
    return true;
  }

  // Lists a link only when it leads to a regular file inside the root. The tests run from cheap to
  // costly: name and filters, then the target's type, then the resolved paths.
  void visit_link(int dir_fd, std::string full, std::string relative, std::string_view name, WalkShard& shard) {
    if (sources::is_ignored_repo_entry(name, false) || is_ignored(filters_, relative, false)) return;
    struct stat target {};
    // Flag 0 follows the link, so target describes what it points to. A dangling link is skipped
    // with a message and does not make the walk incomplete.
    if (::fstatat(dir_fd, name.data(), &target, 0) != 0) {
      walk_message("connector walk: " + full + " is a symlink that couldn't be resolved (" +
                   base::os_error_text(errno) + "); skipping it");
      return;
    }
    if (S_ISDIR(target.st_mode)) {
      walk_message("connector walk: " + full +
                   " is a symlink to a directory; not followed (directory symlinks are skipped to avoid an "
                   "unbounded/cyclic walk)");
      return;
    }
    if (!S_ISREG(target.st_mode)) return;
    fs::path path(std::move(full));
    const std::optional<fs::path> canonical = canonical_or_none(path);
    // Both sides are fully resolved, so a chain of links or ".." parts is judged by where it
    // really ends. If the root itself can't be resolved, no link is accepted.
    if (!canonical || !canonical_root_ || !path_starts_with(*canonical, *canonical_root_)) {
      walk_message("connector walk: " + path.string() + " is a symlink to a file outside the vault root; not followed");
      return;
    }
    if (left_out_as_private(name, relative, path, shard)) return;
    // The entry keeps the link's own path and URI, while the signature is the target's, so a
    // change to the target's content can show.
    shard.entries.push_back(SourceEntry{std::nullopt, std::move(relative), std::move(path), root_});
    shard.signatures.emplace_back(signature_of(target));
  }

  // Members are initialised in the order declared here. root_ must stay first, since the root
  // texts, the filters and the canonical root are computed from it.
  const fs::path root_;
  const std::string root_text_;
  const std::string root_prefix_;
  const std::set<std::string> include_names_;
  const VaultIgnoreFilters filters_;
  const std::optional<fs::path> canonical_root_;
  const std::vector<fs::path> nested_roots_;
  const sources::PrivateFileCheck private_check_;
  std::vector<WalkShard> shards_;  // one for each walking thread
  // Set only while run is active; list needs it to hand over subfolders.
  WalkPool<PendingFolder>* pool_ = nullptr;
};

EngineResult<ScanOutcome> walk_folder(const fs::path& root, const ScanSettings& settings) {
  FolderWalker walker(root, settings);
  if (EngineStatus status = walker.run(); !status.ok()) return make_err(status.error());
  return walker.take();
}

}  // namespace

std::set<std::string> include_names_of(const ScanSettings& settings) {
  std::set<std::string> names;
  notes::collect_top_level_names(settings.include_folders, names);
  return names;
}

ScanSettings scan_settings_for(const state::ConnectorEntry& entry, const state::ConnectorRegistry& registry) {
  ScanSettings settings;
  settings.exclude_folders = entry.exclude_folders;
  settings.include_folders = entry.include_folders;
  settings.use_gitignore = entry.gitignore_aware;
  settings.kind = entry.kind;
  settings.kind_options = entry.kind_options;
  // Nested roots matter only to a folder walk, so a connector with a source kind stops here.
  if (entry.kind) return settings;
  const fs::path root(entry.root);
  for (const state::ConnectorEntry& other : registry.connectors) {
    if (other.connector_id == entry.connector_id) continue;
    const fs::path other_root(other.root);
    // Paths are normalised as text, without touching the disk. For root /v, other roots /v/a and
    // /w add only /v/a; a connector sharing the very same root is not nested and must not hide it.
    if (path_starts_with(other_root.lexically_normal(), root.lexically_normal()) && !same_path(other_root, root)) {
      settings.nested_roots.push_back(other_root);
    }
  }
  return settings;
}

// Without a kind this is a plain folder walk. With one, the kind's reader supplies the members,
// and the signatures stay empty.
EngineResult<ScanOutcome> scan_connector_root(const fs::path& root, const ScanSettings& settings) {
  if (!settings.kind) return walk_folder(root, settings);
  const std::string& slug = *settings.kind;
  const sources::SourceKind* kind = sources::source_kind_for_slug(slug);
  if (!kind) return make_err(EngineError::config("unknown source kind " + slug));
  ScanSettings with_walk = settings;
  // Lets a reader walk a folder by the same rules. Clearing the kind leaves plain folder settings,
  // and only the entries and the complete flag go back to the reader.
  with_walk.folder_walk = [](std::string_view folder, const ScanSettings& inner) -> EngineResult<sources::WalkResult> {
    ScanSettings plain = inner;
    plain.kind.reset();
    auto walked = walk_folder(fs::path(std::string(folder)), plain);
    if (!walked.ok()) return make_err(std::move(walked).error());
    sources::WalkResult result;
    result.entries = std::move(walked->entries);
    result.complete = walked->complete;
    return result;
  };
  auto members = kind->read_members(root.string(), with_walk);
  if (!members.ok()) return make_err(std::move(members).error());
  // Must come before the entries are moved out below, or the cache would be given a result without
  // them.
  sources::source_kind_cache_put(root.string(), *members);
  ScanOutcome outcome;
  for (const sources::UnreadContainer& container : members->unread_containers) {
    walk_message("source kind " + slug + ": container " + container.source_uri + " not read: " + container.reason);
    // The "#" ends the container's name, so the prefix "a.zip#" can't also match a neighbour
    // called "a.zipx".
    outcome.keep_paths.insert(container.source_uri + "#");
  }
  outcome.entries = std::move(members->entries);
  // The reader's order is not relied on; the outcome promises URI order.
  std::sort(outcome.entries.begin(), outcome.entries.end(),
            [](const SourceEntry& a, const SourceEntry& b) { return a.source_uri < b.source_uri; });
  outcome.complete = members->complete;
  return outcome;
}

// Follows the path from the root one part at a time, applying the name and filter tests at each
// level, because a rule on any parent folder would have kept a walk from reaching the file.
std::optional<SourceEntry> scan_connector_path(const fs::path& root, const fs::path& path, const ScanSettings& settings,
                                               std::optional<std::string>* private_reason) {
  const fs::path normal_root = root.lexically_normal();
  const fs::path normal_path = path.lexically_normal();
  // Compares normalised text only; the folders are opened further down.
  if (!path_starts_with(normal_path, normal_root)) return std::nullopt;
  const fs::path inside = normal_path.lexically_relative(normal_root);
  if (inside.empty() || inside == ".") return std::nullopt;
  std::vector<std::string> parts;
  for (const fs::path& part : inside) {
    // An empty part comes from a trailing slash, so a path written as a folder is refused.
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    parts.push_back(part.string());
  }
  const VaultIgnoreFilters filters = vault_ignore_filters(root, settings.exclude_folders);
  const std::set<std::string> include_names = include_names_of(settings);

  auto root_fd = open_root_dir(root);
  if (!root_fd.ok()) return std::nullopt;
  // Owns the descriptor that dir refers to once the loop has left the root; root_fd owns the first
  // one.
  platform::UniqueFd current;
  int dir = root_fd->get();
  std::string relative;
  std::string relative_bytes;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& name = parts[i];
    if (name.front() == '.' || (name.size() >= 2 && name.starts_with("~$"))) return std::nullopt;
    relative = child_relative(relative, name);
    relative_bytes = child_bytes(relative_bytes, name);
    // Every part but the last must be a folder. For a/b/c.md, a and b are tested and opened, and
    // only c.md reaches the file tests below.
    if (i + 1 < parts.size()) {
      if (is_skipped_dir_name(name, include_names) || is_ignored(filters, relative, true)) return std::nullopt;
      auto child = open_child_dir(dir, name, root / relative_bytes);
      if (!child.ok()) return std::nullopt;
      // The child was opened from the old descriptor, which this assignment closes, so dir has to
      // be set anew right after.
      current = std::move(*child);
      dir = current.get();
      continue;
    }
    if (sources::is_ignored_repo_entry(name, false) || is_ignored(filters, relative, false)) return std::nullopt;
    // Two looks are needed: own tells whether the name is a link, target what it leads to. A
    // dangling link fails the second.
    struct stat own {};
    struct stat target {};
    if (::fstatat(dir, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (::fstatat(dir, name.c_str(), &target, 0) != 0) return std::nullopt;
    if (!S_ISREG(target.st_mode)) return std::nullopt;
    // Only a link can lead outside here, since the text check and the folder-by-folder opening
    // already cover an ordinary file.
    if (S_ISLNK(own.st_mode)) {
      const std::optional<fs::path> canonical_root = canonical_or_none(root);
      const std::optional<fs::path> canonical = canonical_or_none(root / relative_bytes);
      if (!canonical_root || !canonical || !path_starts_with(*canonical, *canonical_root)) return std::nullopt;
    }
    if (is_secret_file_name(name)) {
      std::optional<std::string> reason = private_reason_of(root, relative, root / relative_bytes, settings.private_check);
      if (reason) {
        // The caller may pass null; the path is refused either way, only without the reason.
        if (private_reason) *private_reason = std::move(reason);
        return std::nullopt;
      }
    }
  }
  return SourceEntry{std::nullopt, relative, root / relative_bytes, root};
}

// Passes on the entries alone; the complete flag, signatures and private files of the walk are
// dropped.
EngineResult<std::vector<SourceEntry>> scan_folder_entries(const fs::path& folder) {
  auto outcome = scan_connector_root(folder, ScanSettings{});
  if (!outcome.ok()) return make_err(std::move(outcome).error());
  return std::move(outcome->entries);
}

}  // namespace tq::ingest
