// Browser bookmark stores read into folders of bookmarks: Chrome's JSON
// "Bookmarks", Firefox's "places.sqlite" (with its write-ahead log) and
// Safari's "Bookmarks.plist". The Firefox database is never opened in
// place: it is copied into a fresh private folder (0700, files created
// exclusively, 0600) and the copy is opened with SQLite in defensive mode,
// with untrusted schema and a time limit, then removed with its folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/engine_error.h"

namespace tq::sources {

inline constexpr uint64_t kBookmarkStoreCapBytes = 268435456;
inline constexpr int kBookmarkDepthLimit = 64;

struct BookmarkEntry {
  std::string title;
  std::string url;  // never empty
  std::optional<int64_t> added;  // Unix milliseconds
  bool operator==(const BookmarkEntry&) const = default;
};
struct BookmarkFolder {
  std::string label;
  std::vector<std::string> path;
  std::vector<BookmarkEntry> bookmarks;  // at least one
  bool operator==(const BookmarkFolder&) const = default;
};

// "chrome", "firefox", "safari" by the file name; none otherwise.
std::optional<std::string> bookmark_store_kind(const std::filesystem::path& path);
EngineResult<std::vector<BookmarkFolder>> read_bookmark_store(const std::filesystem::path& path);
EngineResult<std::vector<BookmarkFolder>> chrome_bookmark_roots(std::string_view bytes);
void chrome_bookmarks(const nlohmann::ordered_json& node, std::vector<std::string>& path_stack,
                      std::vector<BookmarkFolder>& out, int depth);

}  // namespace tq::sources

namespace tq::sources {
// A folder's member text: "# " and its path joined with " / " ("Bookmarks"
// for an empty path), a blank line, one "- title: url" line per bookmark.
std::string bookmark_folder_path(const BookmarkFolder& folder);
}  // namespace tq::sources
