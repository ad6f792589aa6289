// The bookmarks kind: each folder of a bookmark store that directly holds
// bookmarks becomes one member; member texts are rendered while listing and
// kept in a process-wide cache per store, so a re-read normally reads no
// store. A re-read after a cache miss names members by the same rule as the
// listing (duplicate labels suffixed), so no member of the store is lost.
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sys/stat.h>

#include "base/text.h"
#include "sources/bookmark_stores.h"
#include "sources/kind_readers.h"
#include "sources/member_file.h"
#include "sources/member_helpers.h"
#include "sources/member_ids.h"
#include "sources/source_listing.h"

namespace tq::sources {

namespace {

constexpr std::string_view kSlug = "bookmarks";
using TextMap = std::map<std::string, std::string>;

struct TextCache {
  std::mutex mutex;
  std::map<std::filesystem::path, std::shared_ptr<const TextMap>> stores;
};

TextCache& text_cache() {
  static TextCache* cache = new TextCache();
  return *cache;
}

std::string tidy_title(std::string_view title) {
  std::string t(title);
  for (char& c : t) {
    if (c == '\n') c = ' ';
  }
  return std::string(base::trim_unicode_space(t));
}

// Member ids of a store's folders, in folder order: the label, or for a
// label met before, the label, "-" and the hash of the folder's path.
std::vector<std::string> member_ids(const std::vector<BookmarkFolder>& folders) {
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const BookmarkFolder& folder : folders) {
    std::string id = folder.label;
    if (seen.count(id)) {
      std::string joined;
      for (size_t i = 0; i < folder.path.size(); ++i) joined.append(i ? "/" : "").append(folder.path[i]);
      id = folder.label + "-" + hash_parts_hex({joined});
    }
    seen.insert(id);
    ids.push_back(std::move(id));
  }
  return ids;
}

}  // namespace

std::string bookmark_folder_path(const BookmarkFolder& folder) {
  std::string heading;
  for (size_t i = 0; i < folder.path.size(); ++i) heading.append(i ? " / " : "").append(folder.path[i]);
  if (folder.path.empty()) heading = "Bookmarks";
  for (char& c : heading) {
    if (c == '\n') c = ' ';
  }
  std::string out = "# " + heading + "\n\n";
  for (const BookmarkEntry& b : folder.bookmarks) {
    const std::string title = tidy_title(b.title);
    out.append("- ");
    if (!title.empty()) out.append(title).append(": ");
    out.append(b.url).append("\n");
  }
  return out;
}

EngineResult<WalkResult> bookmarks_read_members(std::string_view root, const ScanSettings& settings) {
  TQ_ASSIGN_OR_RETURN(SourceListing listing,
                      list_source_files(root, settings, [](const std::filesystem::path& path) {
                        return bookmark_store_kind(path).has_value();
                      }));
  WalkResult result;
  result.complete = listing.complete;
  for (const SourceFileRef& store : listing.files) {
    auto folders = read_bookmark_store(store.path);
    if (!folders.ok()) {
      result.unread_containers.push_back(UnreadContainer{store.source_uri, folders.error().to_string()});
      continue;
    }
    struct stat st;
    if (::stat(store.path.c_str(), &st) == 0) result.container_bytes += static_cast<uint64_t>(st.st_size);
    auto texts = std::make_shared<TextMap>();
    const std::vector<std::string> ids = member_ids(*folders);
    for (size_t i = 0; i < folders->size(); ++i) {
      const BookmarkFolder& folder = (*folders)[i];
      (*texts)[ids[i]] = bookmark_folder_path(folder);
      MemberInfo info;
      for (const BookmarkEntry& b : folder.bookmarks) {
        if (b.added && *b.added >= 0 && (!info.source_date_ms || static_cast<uint64_t>(*b.added) > *info.source_date_ms)) {
          info.source_date_ms = static_cast<uint64_t>(*b.added);
        }
      }
      info.member_id = ids[i];
      info.locator = ids[i];
      info.object_type = "bookmark";
      info.kind = kSlug;
      SourceEntry entry = container_member_uri(store.source_uri, store.path, std::move(info));
      entry.root = std::filesystem::path(root);
      result.entries.push_back(std::move(entry));
    }
    TextCache& cache = text_cache();
    std::lock_guard lock(cache.mutex);
    cache.stores[store.path] = std::move(texts);
  }
  return result;
}

EngineResult<MemberContent> bookmarks_read_member(const SourceEntry& entry) {
  const std::string locator = entry.member ? entry.member->locator : std::string();
  std::shared_ptr<const TextMap> texts;
  {
    TextCache& cache = text_cache();
    std::lock_guard lock(cache.mutex);
    if (const auto it = cache.stores.find(entry.path); it != cache.stores.end()) texts = it->second;
  }
  std::string text;
  if (texts && texts->count(locator)) {
    text = texts->at(locator);
  } else {
    // The store is read again by name: it must still be a file of its own
    // below the connector's root.
    TQ_TRY(open_member_file(entry.path, entry.root));
    TQ_ASSIGN_OR_RETURN(std::vector<BookmarkFolder> folders, read_bookmark_store(entry.path));
    const std::vector<std::string> ids = member_ids(folders);
    bool found = false;
    for (size_t i = 0; i < folders.size() && !found; ++i) {
      if (ids[i] != locator) continue;
      text = bookmark_folder_path(folders[i]);
      found = true;
    }
    if (!found) return make_err(document_error("the bookmark folder is gone from its store"));
  }
  TQ_TRY(check_member_size(text.size()));
  MemberContent content;
  content.raw = text;
  content.text = std::move(text);
  return content;
}

}  // namespace tq::sources
