/*
 * Moves a project from one site version to another while keeping what would be lost in history
 * folders. write_site_files drives the work in a fixed order: edited files are found by comparing
 * recorded fingerprints with the disk and copied aside, the old version is archived, and only then
 * are files overwritten, leftovers deleted and the record saved. Both copying steps read the
 * project as it stands, so neither can move after the writing. The file helpers share no state and
 * start again from the project folder for each file.
 */
#include "studio/site_versions.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>

#include "base/fnv1a.h"
#include "platform/pinned_folder.h"
#include "studio/project_files.h"
#include "studio/project_listing.h"
#include "studio/project_paths.h"
#include "studio/studio_folder.h"

namespace tq::studio {
namespace {

using platform::EntryKind;
using platform::PinnedFolder;

constexpr std::string_view kLinkedHistory = "the project's .tavelquorn folder is a link; not writing into it";

// The folder holding the last component, reached (and with `create` made)
// one folder at a time without following a link.
Result<PinnedFolder, platform::PlatformError> folder_of(PinnedFolder start, const std::vector<std::string>& components,
                                                        bool create) {
  // Stops before the last component, which callers treat as the file name: for a/b/c.html it opens
  // a, then b, and returns b. A single component gives back the start folder. Callers use
  // components.back(), so the list must not be empty.
  for (size_t i = 0; i + 1 < components.size(); ++i) {
    auto next = start.child(components[i], create);
    if (!next.ok()) return make_err(next.error());
    start = std::move(next).value();
  }
  return start;
}

std::optional<std::vector<uint8_t>> read_plain_file(const std::filesystem::path& project,
                                                    const std::vector<std::string>& components) {
  auto root = PinnedFolder::open(project, false);
  if (!root.ok()) return std::nullopt;
  auto folder = folder_of(std::move(root).value(), components, false);
  if (!folder.ok()) return std::nullopt;
  // The cap is 64 times the limit for an incoming site file, 335,544,320 bytes, so a local file
  // that outgrew the site's limit can still be copied into history. Every failure here ends as
  // nullopt, and the caller decides whether it matters.
  auto content = folder->read_file(components.back(), kMaxSiteFileBytes * 64);
  if (!content.ok()) return std::nullopt;
  return std::move(content).value();
}

// Writes under .tavelquorn/history/<folder>/<components>.
Status<std::string> write_history_file(const std::filesystem::path& project, const std::string& folder,
                                       const std::vector<std::string>& components,
                                       const std::vector<uint8_t>& content) {
  auto studio = make_studio_folder(project, kLinkedHistory);
  if (!studio.ok()) return make_err(std::move(studio).error());
  auto history = studio->child("history", true);
  if (!history.ok()) return make_err("cannot create the project's history: " + history.error().message);
  auto version = history->child(folder, true);
  if (!version.ok()) return make_err("cannot create the project's history: " + version.error().message);
  // The file's own subfolders are recreated below the version folder, so a/x.html and b/x.html do
  // not collide.
  auto into = folder_of(std::move(version).value(), components, true);
  if (!into.ok()) return make_err("cannot create the project's history: " + into.error().message);
  const std::string& name = components.back();
  if (auto written = into->replace_file(name, temp_name_beside(name), content); !written.ok()) {
    return make_err("cannot copy " + join_components(components) + ": " + written.error().message);
  }
  return {};
}

std::string without_one_slash(const std::string& path) { return path.starts_with('/') ? path.substr(1) : path; }

// Best effort: when the history cannot be opened or listed it stays as it is, and nothing is
// reported.
void prune_history(const std::filesystem::path& project) {
  auto studio = open_studio_folder(project);
  if (!studio.ok()) return;
  auto history = studio->child("history", false);
  if (!history.ok()) return;
  auto names = history->names();
  if (!names.ok()) return;
  struct Folder {
    int64_t seconds, nanos;
    std::string name;
  };
  std::vector<Folder> folders;
  for (const std::string& name : *names) {
    const auto info = history->entry_info(name);
    // The v and local- folders share one limit; plain files in the history are neither counted nor
    // removed.
    if (info.ok() && info->kind == EntryKind::kFolder) {
      folders.push_back({info->modified_seconds, info->modified_nanos, name});
    }
  }
  // Oldest first by modification time, with the name settling equal times so that the order is
  // definite.
  std::sort(folders.begin(), folders.end(), [](const Folder& a, const Folder& b) {
    return std::tie(a.seconds, a.nanos, a.name) < std::tie(b.seconds, b.nanos, b.name);
  });
  // With 23 folders this removes indexes 0, 1 and 2 and stops when 20 remain. With 20 or fewer it
  // stops at once, so the unsigned subtraction never wraps.
  for (size_t i = 0; folders.size() - i > kMaxHistoryFolders; ++i) (void)history->remove_tree(folders[i].name);
}

}  // namespace

// The buffer holds 16 digits and the terminating zero. Padding keeps leading zeros, so equal
// hashes always give equal strings, which the comparison in write_site_files relies on.
std::string content_fingerprint(const std::vector<uint8_t>& content) {
  char out[17];
  std::snprintf(out, sizeof out, "%016llx",
                static_cast<unsigned long long>(base::fnv1a64(
                    std::string_view(reinterpret_cast<const char*>(content.data()), content.size()))));
  return out;
}

Status<std::string> archive_version_files(const std::filesystem::path& project, uint64_t version) {
  const std::vector<std::string> files = list_project_files_or_empty(project);
  if (files.empty()) return {};
  const std::string folder = "v" + std::to_string(version);
  if (auto studio = open_studio_folder(project); studio.ok()) {
    if (auto history = studio->child("history", false); history.ok()) {
      // An existing archive is never added to or overwritten. A failed check counts as existing
      // too, since only a definite "missing" lets the copying start.
      const auto kind = history->entry_kind(folder);
      if (!kind.ok() || *kind != EntryKind::kMissing) return {};
    }
  }
  for (const std::string& path : files) {
    auto components = clean_relative_path(path);
    if (!components.ok()) continue;
    auto content = read_plain_file(project, *components);
    if (!content) return make_err("cannot copy " + path + " into the project's history");
    if (auto written = write_history_file(project, folder, *components, *content); !written.ok()) return written;
  }
  // Reached only after every copy succeeded, so a failed archive costs no older history.
  prune_history(project);
  return {};
}

std::map<std::string, std::string> site_file_fingerprints(const std::filesystem::path& project,
                                                          const std::vector<std::string>& paths) {
  std::map<std::string, std::string> out;
  for (const std::string& path : paths) {
    auto cleaned = clean_relative_path(path);
    if (!cleaned.ok()) continue;
    // The key is the path as the caller spelled it, not the cleaned form; write_site_files cleans
    // the recorded keys again before reading.
    if (auto content = read_plain_file(project, *cleaned)) out[path] = content_fingerprint(*content);
  }
  return out;
}

Result<SiteWriteReport, std::string> write_site_files(const std::filesystem::path& project, Meta record,
                                                      uint64_t synced_version,
                                                      std::optional<uint64_t> published_version,
                                                      const std::vector<SiteFile>& files,
                                                      const std::vector<std::string>& kept_paths, int64_t now) {
  if (files.size() > kMaxSiteFiles) return make_err(std::string("the site has more files than Studio will save in one go"));
  SiteWriteReport report;
  std::vector<std::pair<std::string, const SiteFile*>> to_write;
  for (const SiteFile& file : files) {
    auto cleaned = clean_relative_path(without_one_slash(file.path));
    // An unusable path or oversized file is reported under its original spelling and does not stop
    // the rest.
    if (!cleaned.ok() || file.content.size() > kMaxSiteFileBytes) {
      report.skipped.push_back(file.path);
      continue;
    }
    // The pointer refers into the caller's list, which outlives this vector, so no content is
    // copied.
    to_write.emplace_back(join_components(*cleaned), &file);
  }

  // Every file with a recorded fingerprint: those the last version wrote,
  // and those a restored copy took as the site's.
  const std::string local_folder = "local-" + std::to_string(now < 0 ? 0 : now);
  for (const auto& [path, fingerprint] : record.base) {
    auto cleaned = clean_relative_path(path);
    if (!cleaned.ok()) continue;
    // A link here (or on the way) is neither read nor set aside.
    auto content = read_plain_file(project, *cleaned);
    // A file that is gone or unreadable has nothing to save, and one that still matches its
    // fingerprint holds no local edit.
    if (!content || content_fingerprint(*content) == fingerprint) continue;
    if (write_history_file(project, local_folder, *cleaned, *content).ok()) report.set_aside.push_back(path);
  }

  // The archive is named after the version being left: going from 4 to 5 fills v4. Writing the
  // same version again skips this. A failure returns before any site file has been overwritten.
  if (record.synced_version != synced_version) {
    if (auto archived = archive_version_files(project, record.synced_version); !archived.ok()) {
      return make_err(archived.error());
    }
  }

  std::map<std::string, std::string> new_base;
  for (const auto& [path, file] : to_write) {
    if (write_file_atomic(project, path, file->content, kMaxSiteFileBytes).ok()) {
      report.written.push_back(path);
      // Hashing the incoming content, not the file on disk, means that any later difference counts
      // as a local edit. Only written paths get an entry.
      new_base[path] = content_fingerprint(file->content);
    } else {
      report.skipped.push_back(path);
    }
  }

  std::set<std::string> keep(report.written.begin(), report.written.end());
  for (const std::string& path : kept_paths) {
    auto cleaned = clean_relative_path(without_one_slash(path));
    if (cleaned.ok()) keep.insert(join_components(*cleaned));
  }
  // A path whose write just failed must not be deleted below as if it had left the site.
  keep.insert(report.skipped.begin(), report.skipped.end());

  // Only paths in the old record are candidates, so a file the user added is left alone. With a
  // and b recorded and only a written, b is deleted unless it is in kept_paths.
  for (const std::string& path : record.files) {
    if (keep.contains(path)) continue;
    auto cleaned = clean_relative_path(path);
    if (!cleaned.ok()) continue;
    auto root = PinnedFolder::open(project, false);
    if (!root.ok()) continue;
    auto folder = folder_of(std::move(root).value(), *cleaned, false);
    if (!folder.ok()) continue;  // a linked folder on the way is never entered
    const auto kind = folder->entry_kind(cleaned->back());
    if (kind.ok() && *kind == EntryKind::kFile) (void)folder->remove_file(cleaned->back());
  }

  // The set makes the list sorted and free of duplicates. Kept paths stay in it, so a later
  // version can still remove them.
  record.files.assign(keep.begin(), keep.end());
  record.base = std::move(new_base);
  record.synced_version = synced_version;
  record.published_version = published_version;
  // Saved last: after an earlier error return, the record on disk still describes the previous
  // version.
  if (auto written = write_project_meta(project, record); !written.ok()) return make_err(written.error());
  return report;
}

}  // namespace tq::studio
