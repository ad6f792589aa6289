#include "ingest/connector_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/atomic_file.h"
#include "base/log.h"
#include "ingest/file_ingest.h"
#include "ingest/root_files.h"
#include "ingest/vault_ignore.h"
#include "ingest/walk_rules.h"
#include "notes/text_scan.h"
#include "notes/vault_paths.h"

namespace tq::ingest {

namespace fs = std::filesystem;

namespace {

void walk_message(std::string_view text) { base::log_text_with_tag("tavelquorn", text); }

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

enum class EntryType { Directory, File, Link, Other, Unknown };

EntryType type_of(unsigned char d_type) {
  switch (d_type) {
    case DT_DIR: return EntryType::Directory;
    case DT_REG: return EntryType::File;
    case DT_LNK: return EntryType::Link;
    case DT_UNKNOWN: return EntryType::Unknown;
    default: return EntryType::Other;
  }
}

EntryType type_of_mode(mode_t mode) {
  if (S_ISDIR(mode)) return EntryType::Directory;
  if (S_ISREG(mode)) return EntryType::File;
  if (S_ISLNK(mode)) return EntryType::Link;
  return EntryType::Other;
}

std::string child_relative(const std::string& dir_relative, std::string_view name) {
  std::string rel = dir_relative.empty() ? std::string(name) : dir_relative + "/" + std::string(name);
  std::replace(rel.begin(), rel.end(), '\\', '/');
  return rel;
}

std::optional<fs::path> canonical_or_none(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return canonical;
}

class FolderWalker {
 public:
  FolderWalker(fs::path root, const ScanSettings& settings)
      : root_(std::move(root)),
        include_names_(include_names_of(settings)),
        filters_(vault_ignore_filters(root_, settings.exclude_folders)),
        canonical_root_(canonical_or_none(root_)) {
    nested_roots_ = settings.nested_roots;
  }

  EngineStatus run() {
    sources::clear_walk_notes(root_.string());
    auto root_fd = open_root_dir(root_);
    if (!root_fd.ok()) return make_err(EngineError::io(std::move(root_fd).error()));
    std::optional<IoError> failed = walk(std::move(root_fd).value(), root_, "", true);
    if (failed) return make_err(EngineError::io(std::move(*failed)));
    sort_by_source_uri();
    return {};
  }

  ScanOutcome take() {
    return ScanOutcome{std::move(entries_), std::move(keep_paths_), complete_, std::move(signatures_)};
  }

 private:
  bool is_nested_root(const fs::path& full) const {
    return std::any_of(nested_roots_.begin(), nested_roots_.end(), [&](const fs::path& n) { return same_path(n, full); });
  }

  // `seen`: the file's (or a link's target's) stat, taken from the folder's
  // descriptor; none when it could not be taken (the file is then looked at
  // again by its path).
  void add_file(const std::string& relative, const fs::path& full, const struct stat* seen) {
    entries_.push_back(SourceEntry{std::nullopt, relative, full, root_});
    signatures_.push_back(seen ? std::optional<FileSignature>(signature_of(*seen)) : std::nullopt);
  }

  // Entries and their signatures, in source URI order together.
  void sort_by_source_uri() {
    std::vector<size_t> order(entries_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return entries_[a].source_uri < entries_[b].source_uri; });
    std::vector<SourceEntry> entries;
    std::vector<std::optional<FileSignature>> signatures;
    entries.reserve(order.size());
    signatures.reserve(order.size());
    for (size_t i : order) {
      entries.push_back(std::move(entries_[i]));
      signatures.push_back(signatures_[i]);
    }
    entries_ = std::move(entries);
    signatures_ = std::move(signatures);
  }

  // The listing of one folder; an error only for the top level. The
  // listing owns the folder's descriptor, through which its entries are
  // also looked at and its subfolders opened (neither moves the listing).
  std::optional<IoError> walk(platform::UniqueFd folder, const fs::path& dir_full, const std::string& dir_relative,
                              bool top) {
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(folder.get()));
    if (dir) (void)folder.release();
    if (!dir) {
      const int code = errno;
      if (top) return IoError::from_os(code, dir_full.string());
      walk_message("connector walk: couldn't read " + dir_full.string() + " (" + base::os_error_text(code) +
                   "); skipping this subdirectory, the walk is now incomplete");
      complete_ = false;
      return std::nullopt;
    }
    const int dir_fd = ::dirfd(dir.get());
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir.get());
      if (!entry) {
        if (errno != 0) {
          walk_message("connector walk: a directory entry under " + dir_full.string() + " couldn't be read (" +
                       base::os_error_text(errno) + "); skipping it, the walk is now incomplete");
          complete_ = false;
        }
        break;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      visit(dir_fd, dir_full, dir_relative, name, type_of(entry->d_type));
    }
    return std::nullopt;
  }

  void visit(int dir_fd, const fs::path& dir_full, const std::string& dir_relative, std::string_view name,
             EntryType type) {
    if (name.front() == '.') {
      // ".<name>.icloud": a cloud file not downloaded; keep what is stored.
      if (name.size() > 7 && name.ends_with(".icloud")) {
        keep_paths_.insert(child_relative(dir_relative, name.substr(1, name.size() - 8)));
      }
      return;
    }
    if (name.size() >= 2 && name.starts_with("~$")) return;
    const fs::path full = dir_full / std::string(name);
    const std::string relative = child_relative(dir_relative, name);
    struct stat st {};
    bool looked = false;
    if (type == EntryType::Unknown) {
      const std::string n(name);
      looked = true;
      if (::fstatat(dir_fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        walk_message("connector walk: a directory entry under " + dir_full.string() + " couldn't be read (" +
                     base::os_error_text(errno) + "); skipping it, the walk is now incomplete");
        complete_ = false;
        return;
      }
      type = type_of_mode(st.st_mode);
    }
    switch (type) {
      case EntryType::Link:
        visit_link(dir_fd, full, relative, name);
        return;
      case EntryType::Directory: {
        if (is_skipped_dir_name(name, include_names_) || is_nested_root(full) || is_ignored(filters_, relative, true))
          return;
        auto child = open_child_dir(dir_fd, name, full);
        if (!child.ok()) {
          walk_message("connector walk: couldn't read " + full.string() + " (" + child.error().text() +
                       "); skipping this subdirectory, the walk is now incomplete");
          complete_ = false;
          return;
        }
        walk(std::move(child).value(), full, relative, false);
        return;
      }
      case EntryType::File: {
        if (sources::is_ignored_repo_entry(name, false) || is_secret_file_name(name) || is_nested_root(full)) return;
        if (std::optional<std::string> chat = sources::detect_chat_export_kind(full)) {
          sources::record_walk_note(root_.string(), relative, *chat);
          return;
        }
        if (is_ignored(filters_, relative, false)) return;
        add_file(relative, full, nullptr);
        // The per-file decision judges a file it will take by this look
        // rather than a second stat by its full path.
        if (!is_ingestible_entry(entries_.back())) return;
        if (!looked) looked = ::fstatat(dir_fd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (looked && S_ISREG(st.st_mode)) signatures_.back() = signature_of(st);
        return;
      }
      default:
        // Sockets, pipes and devices are not files a reader can take in.
        return;
    }
  }

  void visit_link(int dir_fd, const fs::path& full, const std::string& relative, std::string_view name) {
    if (sources::is_ignored_repo_entry(name, false) || is_secret_file_name(name) || is_ignored(filters_, relative, false)) return;
    struct stat target {};
    const std::string n(name);
    if (::fstatat(dir_fd, n.c_str(), &target, 0) != 0) {
      walk_message("connector walk: " + full.string() + " is a symlink that couldn't be resolved (" +
                   base::os_error_text(errno) + "); skipping it");
      return;
    }
    if (S_ISDIR(target.st_mode)) {
      walk_message("connector walk: " + full.string() +
                   " is a symlink to a directory; not followed (directory symlinks are skipped to avoid an "
                   "unbounded/cyclic walk)");
      return;
    }
    if (!S_ISREG(target.st_mode)) return;
    const std::optional<fs::path> canonical = canonical_or_none(full);
    if (!canonical || !canonical_root_ || !path_starts_with(*canonical, *canonical_root_)) {
      walk_message("connector walk: " + full.string() + " is a symlink to a file outside the vault root; not followed");
      return;
    }
    add_file(relative, full, &target);
  }

  fs::path root_;
  std::set<std::string> include_names_;
  VaultIgnoreFilters filters_;
  std::optional<fs::path> canonical_root_;
  std::vector<fs::path> nested_roots_;
  std::vector<SourceEntry> entries_;
  std::vector<std::optional<FileSignature>> signatures_;  // one for each of entries_
  std::set<std::string> keep_paths_;
  bool complete_ = true;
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
  if (entry.kind) return settings;
  const fs::path root(entry.root);
  for (const state::ConnectorEntry& other : registry.connectors) {
    if (other.connector_id == entry.connector_id) continue;
    const fs::path other_root(other.root);
    if (path_starts_with(other_root.lexically_normal(), root.lexically_normal()) && !same_path(other_root, root)) {
      settings.nested_roots.push_back(other_root);
    }
  }
  return settings;
}

EngineResult<ScanOutcome> scan_connector_root(const fs::path& root, const ScanSettings& settings) {
  if (!settings.kind) return walk_folder(root, settings);
  const std::string& slug = *settings.kind;
  const sources::SourceKind* kind = sources::source_kind_for_slug(slug);
  if (!kind) return make_err(EngineError::config("unknown source kind " + slug));
  ScanSettings with_walk = settings;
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
  sources::source_kind_cache_put(root.string(), *members);
  ScanOutcome outcome;
  for (const sources::UnreadContainer& container : members->unread_containers) {
    walk_message("source kind " + slug + ": container " + container.source_uri + " not read: " + container.reason);
    outcome.keep_paths.insert(container.source_uri + "#");
  }
  outcome.entries = std::move(members->entries);
  std::sort(outcome.entries.begin(), outcome.entries.end(),
            [](const SourceEntry& a, const SourceEntry& b) { return a.source_uri < b.source_uri; });
  outcome.complete = members->complete;
  return outcome;
}

std::optional<SourceEntry> scan_connector_path(const fs::path& root, const fs::path& path, const ScanSettings& settings) {
  const fs::path normal_root = root.lexically_normal();
  const fs::path normal_path = path.lexically_normal();
  if (!path_starts_with(normal_path, normal_root)) return std::nullopt;
  const fs::path inside = normal_path.lexically_relative(normal_root);
  if (inside.empty() || inside == ".") return std::nullopt;
  std::vector<std::string> parts;
  for (const fs::path& part : inside) {
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    parts.push_back(part.string());
  }
  const VaultIgnoreFilters filters = vault_ignore_filters(root, settings.exclude_folders);
  const std::set<std::string> include_names = include_names_of(settings);

  auto root_fd = open_root_dir(root);
  if (!root_fd.ok()) return std::nullopt;
  platform::UniqueFd current;
  int dir = root_fd->get();
  std::string relative;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& name = parts[i];
    if (name.front() == '.' || (name.size() >= 2 && name.starts_with("~$"))) return std::nullopt;
    relative = child_relative(relative, name);
    if (i + 1 < parts.size()) {
      if (is_skipped_dir_name(name, include_names) || is_ignored(filters, relative, true)) return std::nullopt;
      auto child = open_child_dir(dir, name, root / relative);
      if (!child.ok()) return std::nullopt;
      current = std::move(*child);
      dir = current.get();
      continue;
    }
    if (sources::is_ignored_repo_entry(name, false) || is_secret_file_name(name) || is_ignored(filters, relative, false))
      return std::nullopt;
    struct stat own {};
    struct stat target {};
    if (::fstatat(dir, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (::fstatat(dir, name.c_str(), &target, 0) != 0) return std::nullopt;
    if (!S_ISREG(target.st_mode)) return std::nullopt;
    if (S_ISLNK(own.st_mode)) {
      const std::optional<fs::path> canonical_root = canonical_or_none(root);
      const std::optional<fs::path> canonical = canonical_or_none(root / relative);
      if (!canonical_root || !canonical || !path_starts_with(*canonical, *canonical_root)) return std::nullopt;
    }
  }
  return SourceEntry{std::nullopt, relative, root / relative, root};
}

EngineResult<std::vector<SourceEntry>> scan_folder_entries(const fs::path& folder) {
  auto outcome = scan_connector_root(folder, ScanSettings{});
  if (!outcome.ok()) return make_err(std::move(outcome).error());
  return std::move(outcome->entries);
}

}  // namespace tq::ingest
