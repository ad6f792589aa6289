/*
 * Reads the bookmarks of three browser families into one flat list of folders, each with a label,
 * its path of names and its direct bookmarks. The file's name picks the format: JSON and property
 * lists are read into memory and walked recursively, while the SQLite store is copied to a private
 * folder and queried there. Both recursive walks share a stack of folder names, which every level
 * must leave as it found it, and append a folder after its subfolders. The SQLite reader instead
 * rebuilds each path by climbing parent ids. Folders without direct bookmarks are left out, and
 * depth limits bound all three.
 */
#include "sources/bookmark_stores.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>

#include "base/text.h"
#include "fts/utf8.h"
#include "sources/member_helpers.h"
#include "sources/member_ids.h"

namespace tq::sources {

namespace {

// Empty names keep their place: {"", "News"} gives "/News", and an empty path gives an empty
// string.
std::string joined_path(const std::vector<std::string>& path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(path[i]);
  }
  return out;
}

// A label of just "_" does not tell one folder from another, so it is replaced by a hash of the
// folder's path. Other labels pass through unchanged.
std::string hashed_label(std::string label, const std::vector<std::string>& path) {
  if (label == "_") label = hash_parts_hex({joined_path(path)});
  return label;
}

// Turns the decimal text of "date_added" into a smaller count by dividing by 1000 and taking off a
// fixed offset. "11644473601000000" becomes 11644473601000, and then 1000. Missing, non-string,
// malformed or negative values give no date rather than an error.
std::optional<int64_t> chrome_added(const nlohmann::ordered_json& node) {
  const auto it = node.find("date_added");
  if (it == node.end() || !it->is_string()) return std::nullopt;
  std::string_view text = it->get_ref<const std::string&>();
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const auto value = parse_plus_decimal(text);
  // One sign has been stripped by now, so a further plus means malformed text such as "++5".
  // Emptiness is tested before front(), which needs a character.
  if (!value || text.empty() || text.front() == '+' || negative) return std::nullopt;
  constexpr uint64_t kBound = 11644473600000999ull;
  // The bound is the largest input whose result would be 0, so what passes is at least 1 and the
  // subtraction cannot wrap around.
  if (*value <= kBound) return std::nullopt;
  return static_cast<int64_t>(*value / 1000 - 11644473600000ull);
}

// A missing member and one of another type both read as empty, which callers treat as having no
// value.
std::string string_member(const nlohmann::ordered_json& node, const char* key) {
  const auto it = node.find(key);
  return it != node.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// --- Safari ---------------------------------------------------------------

std::optional<std::string> plist_string(plist_t dict, const char* key) {
  plist_t item = dict ? plist_dict_get_item(dict, key) : nullptr;
  // Absent or of another type is nullopt, while a string that is present but empty is a value;
  // callers that do not care fold the two with value_or.
  if (item == nullptr || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
  uint64_t length = 0;
  // The pointer belongs to the plist node, so the text is copied and can outlive the tree.
  const char* text = plist_get_string_ptr(item, &length);
  return std::string(text ? text : "", length);
}

// Walks one folder and appends it to `out` if it holds bookmarks itself. A root without a title
// adds nothing to the path, but a nested folder without one adds an empty name, so the path keeps
// its depth. An untitled root holding "Bar", which holds "News", gives the path {"Bar", "News"}.
void safari_bookmarks(plist_t dict, std::vector<std::string>& stack, std::vector<BookmarkFolder>& out, int depth) {
  // Bounds the recursion: whatever is nested deeper is dropped without an error.
  if (depth > kBookmarkDepthLimit) return;
  const std::string title = plist_string(dict, "Title").value_or("");
  bool pushed = false;
  if (!title.empty()) {
    stack.push_back(title);
    pushed = true;
  } else if (depth > 0) {
    stack.emplace_back();
    pushed = true;
  }
  const std::string label = safe_name_component(plist_string(dict, "WebBookmarkUUID").value_or(""));
  // Copied now because the folder's own name is popped from the stack before the path is used.
  const std::vector<std::string> folder_path = stack;
  BookmarkFolder folder;
  plist_t children = plist_dict_get_item(dict, "Children");
  if (children && plist_get_node_type(children) == PLIST_ARRAY) {
    for (uint32_t i = 0; i < plist_array_get_size(children); ++i) {
      plist_t child = plist_array_get_item(children, i);
      if (!child || plist_get_node_type(child) != PLIST_DICT) continue;
      const auto type = plist_string(child, "WebBookmarkType");
      if (!type) continue;
      if (*type == "WebBookmarkTypeLeaf") {
        BookmarkEntry entry;
        entry.url = plist_string(child, "URLString").value_or("");
        // An entry without an address is of no use as a bookmark, so it is skipped; a missing
        // title is accepted and stays empty.
        if (entry.url.empty()) continue;
        // The title of a leaf sits one dictionary further down, unlike a folder's "Title".
        plist_t uri = plist_dict_get_item(child, "URIDictionary");
        if (uri && plist_get_node_type(uri) == PLIST_DICT) entry.title = plist_string(uri, "title").value_or("");
        folder.bookmarks.push_back(std::move(entry));
      } else if (*type == "WebBookmarkTypeList") {
        safari_bookmarks(child, stack, out, depth + 1);
      }
    }
  }
  // Undone only if this level pushed, so that the caller gets its stack back unchanged and
  // siblings do not inherit this name.
  if (pushed) stack.pop_back();
  // Subfolders have already been appended by the recursion, so leaving out an empty parent loses
  // none of them.
  if (!folder.bookmarks.empty()) {
    folder.label = hashed_label(label, folder_path);
    folder.path = folder_path;
    out.push_back(std::move(folder));
  }
}

// --- Firefox ----------------------------------------------------------------

// A private folder of our own for the copy, removed with everything in it.
class PrivateCopyFolder {
 public:
  static IoResult<PrivateCopyFolder> create(const std::filesystem::path& store) {
    std::error_code ec;
    std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    const std::string name = "tavelquorn-places-" + std::to_string(::getpid()) + "-" +
                             hash_parts_hex({fts::utf8_lossy(store.native())}) + "-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable string, and the final
    // path is read back from that same string. The folder it makes is open to its owner only.
    std::string pattern = (tmp / name).string();
    if (::mkdtemp(pattern.data()) == nullptr) return make_err(IoError::from_os(errno, "creating a folder for the copy"));
    return PrivateCopyFolder(pattern);
  }
  // The source is cleared because a moved-from path has no guaranteed content, and its destructor
  // would otherwise delete the folder the new object owns.
  PrivateCopyFolder(PrivateCopyFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  ~PrivateCopyFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit PrivateCopyFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Copies the bytes into a new file that only the owner can read. A symbolic link as the last part
// of either path is refused, and so is a target that already exists. After a failure a partial
// target stays behind, for the folder that holds it to remove.
IoStatus copy_file_private(const std::filesystem::path& from, const std::filesystem::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return make_err(IoError::from_os(errno, "opening " + from.string()));
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    // Saved first, since close() may overwrite errno.
    const int e = errno;
    ::close(in);
    return make_err(IoError::from_os(e, "creating " + to.string()));
  }
  char buffer[65536];
  IoStatus status;
  while (true) {
    const ssize_t got = ::read(in, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      status = make_err(IoError::from_os(errno, "reading " + from.string()));
      break;
    }
    if (got == 0) break;
    // write() may take less than it was given: if 40000 of 65536 bytes go through, the next turn
    // sends the remaining 25536 from where it stopped.
    for (ssize_t done = 0; done < got;) {
      const ssize_t n = ::write(out, buffer + done, static_cast<size_t>(got - done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        status = make_err(IoError::from_os(errno, "writing " + to.string()));
        break;
      }
      done += n;
    }
    // The break after a failed write leaves the inner loop only, so the outer one has to look at
    // the status as well.
    if (!status.ok()) break;
  }
  ::close(in);
  ::close(out);
  return status;
}

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StatementCloser {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

// One row of moz_bookmarks, folder or bookmark. `parent` is the id of the row that contains it,
// `url` is unset where no place is joined, and `added` is already in thousandths of the stored
// value.
struct Row {
  int64_t type = 0;
  int64_t parent = 0;
  std::string title;
  std::optional<std::string> url;
  std::optional<int64_t> added;
  std::string guid;
};

// Works in two passes: all rows are loaded and checked first, then bookmarks are grouped by
// parent. The second pass needs the full map, because a folder's ancestors may have higher ids
// than its bookmarks.
EngineResult<std::vector<BookmarkFolder>> read_firefox(const std::filesystem::path& store) {
  auto created = PrivateCopyFolder::create(store);
  if (!created.ok()) return make_err(EngineError::io(created.error()));
  // Declared before the database and statement, so it is destroyed after them and the copy is
  // closed by the time it is deleted.
  PrivateCopyFolder folder = std::move(created).value();
  const std::filesystem::path copy = folder.path() / "places.sqlite";
  if (auto copied = copy_file_private(store, copy); !copied.ok()) return make_err(EngineError::io(copied.error()));
  // In write-ahead mode recent changes may exist in this file alone. Its copy must be named after
  // the copied database for SQLite to find it. If copying fails, the reading goes on regardless.
  const std::filesystem::path wal = store.parent_path() / "places.sqlite-wal";
  struct stat st;
  if (::lstat(wal.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    (void)copy_file_private(wal, folder.path() / "places.sqlite-wal");
  }
  sqlite3* raw = nullptr;
  // Opened for writing although only a query is run, because SQLite may have to rebuild the shared
  // index of the write-ahead log beside the copy.
  const int opened = sqlite3_open_v2(copy.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                                             SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  // A failed open can still return a handle that has to be closed, so it is owned before the
  // result is checked, and its message is read while it is alive.
  std::unique_ptr<sqlite3, SqliteCloser> db(raw);
  if (opened != SQLITE_OK) return make_err(document_error(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(opened)));
  // The copy comes from outside: no schema code is trusted, the database
  // cannot be altered through tricks, and a read that runs too long stops.
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  const auto deadline = std::make_unique<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now() +
                                                                                std::chrono::seconds(60));
  // SQLite calls this about every 10000 steps of its virtual machine. A result of 1 interrupts the
  // query, so sqlite3_step fails and the whole read ends in an error, not in a partial list.
  sqlite3_progress_handler(
      db.get(), 10000,
      [](void* d) { return std::chrono::steady_clock::now() > *static_cast<std::chrono::steady_clock::time_point*>(d) ? 1 : 0; },
      deadline.get());
  sqlite3_stmt* raw_stmt = nullptr;
  // The left join keeps rows without a place, which includes the folders needed for labels and
  // paths. Ordering by id fixes the order of the bookmarks, and of the folders by their first
  // bookmark.
  const char* kQuery =
      "SELECT b.id, b.type, b.parent, COALESCE(b.title, ''), p.url, b.dateAdded, b.guid FROM moz_bookmarks b "
      "LEFT JOIN moz_places p ON b.fk = p.id ORDER BY b.id";
  if (sqlite3_prepare_v2(db.get(), kQuery, -1, &raw_stmt, nullptr) != SQLITE_OK) {
    return make_err(document_error(sqlite3_errmsg(db.get())));
  }
  std::unique_ptr<sqlite3_stmt, StatementCloser> stmt(raw_stmt);
  std::map<int64_t, Row> rows;
  std::vector<int64_t> order;
  // The storage class is tested before the text is fetched, since SQLite would otherwise convert a
  // number to text without a word. Text that is not valid UTF-8 fails in the same way.
  auto text_column = [&](int col, std::string& out) -> bool {
    if (sqlite3_column_type(stmt.get(), col) != SQLITE_TEXT) return false;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), col));
    out.assign(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(stmt.get(), col)));
    return base::is_valid_utf8(out);
  };
  auto type_error = [&](int col) {
    return document_error(std::string("column ") + std::to_string(col) + " holds a value of another storage class");
  };
  while (true) {
    const int step = sqlite3_step(stmt.get());
    if (step == SQLITE_DONE) break;
    if (step != SQLITE_ROW) return make_err(document_error(sqlite3_errmsg(db.get())));
    if (sqlite3_column_type(stmt.get(), 0) != SQLITE_INTEGER) return make_err(type_error(0));
    const int64_t id = sqlite3_column_int64(stmt.get(), 0);
    Row row;
    const int added_type = sqlite3_column_type(stmt.get(), 5);
    if (added_type == SQLITE_INTEGER) {
      const int64_t micros = sqlite3_column_int64(stmt.get(), 5);
      // Zero and negative dates count as unset. A stored 1655526400123456 becomes 1655526400123.
      if (micros > 0) row.added = micros / 1000;
    } else if (added_type != SQLITE_NULL) {
      return make_err(type_error(5));
    }
    if (sqlite3_column_type(stmt.get(), 1) != SQLITE_INTEGER) return make_err(type_error(1));
    row.type = sqlite3_column_int64(stmt.get(), 1);
    if (sqlite3_column_type(stmt.get(), 2) != SQLITE_INTEGER) return make_err(type_error(2));
    row.parent = sqlite3_column_int64(stmt.get(), 2);
    if (!text_column(3, row.title)) return make_err(type_error(3));
    // NULL is normal here, as for folders, but any other class than text stops the read.
    if (sqlite3_column_type(stmt.get(), 4) != SQLITE_NULL) {
      std::string url;
      if (!text_column(4, url)) return make_err(type_error(4));
      row.url = std::move(url);
    }
    if (!text_column(6, row.guid)) return make_err(type_error(6));
    // An id seen twice would keep its first position and take the later row's content.
    if (!rows.count(id)) order.push_back(id);
    rows[id] = std::move(row);
  }
  std::vector<BookmarkFolder> folders;
  // Maps a parent's id to an index into `folders`, not to a pointer, because the vector moves its
  // elements as it grows.
  std::map<int64_t, size_t> by_parent;
  for (int64_t id : order) {
    const Row& row = rows.at(id);
    // Keeps rows of type 1 with a real address. Those starting with "place:" are the browser's own
    // stored queries, not pages; rfind with position 0 tests the prefix only.
    if (row.type != 1 || !row.url || row.url->empty() || row.url->rfind("place:", 0) == 0) continue;
    auto it = by_parent.find(row.parent);
    if (it == by_parent.end()) {
      BookmarkFolder folder_out;
      const auto parent = rows.find(row.parent);
      folder_out.label = safe_name_component(parent != rows.end() ? parent->second.guid : std::string());
      std::vector<std::string> titles;
      int64_t current = row.parent;
      // Climbs from the innermost folder outwards and stops at a missing row, a parent of 0 or a
      // row that is its own parent. Longer loops, such as 5 to 6 and back to 5, end at the step
      // limit.
      for (int steps = 0; steps < kBookmarkDepthLimit; ++steps) {
        const auto found = rows.find(current);
        if (found == rows.end()) break;
        if (!found->second.title.empty()) titles.push_back(found->second.title);
        const int64_t next = found->second.parent;
        if (next == 0 || next == current) break;
        current = next;
      }
      // The titles were gathered innermost first, so they are reversed: "News" inside "Toolbar"
      // was collected as {"News", "Toolbar"} and becomes {"Toolbar", "News"}. Untitled ancestors
      // were left out.
      folder_out.path.assign(titles.rbegin(), titles.rend());
      it = by_parent.emplace(row.parent, folders.size()).first;
      folders.push_back(std::move(folder_out));
    }
    folders[it->second].bookmarks.push_back(BookmarkEntry{row.title, *row.url, row.added});
  }
  return folders;
}

}  // namespace

// Goes by the last part of the path alone, ignoring ASCII case, and does not open the file. A path
// ending in a slash has no file name and so no kind.
std::optional<std::string> bookmark_store_kind(const std::filesystem::path& path) {
  const std::filesystem::path name = path.filename();
  if (name.empty()) return std::nullopt;
  const std::string lowered = base::ascii_lower(fts::utf8_lossy(name.native()));
  if (lowered == "bookmarks") return "chrome";
  if (lowered == "places.sqlite") return "firefox";
  if (lowered == "bookmarks.plist") return "safari";
  return std::nullopt;
}

// Walks one folder node and appends it after its subfolders. Its name is pushed even when empty,
// at the root as well, so the path has one element for each level.
void chrome_bookmarks(const nlohmann::ordered_json& node, std::vector<std::string>& stack,
                      std::vector<BookmarkFolder>& out, int depth) {
  if (depth > kBookmarkDepthLimit) return;
  stack.push_back(string_member(node, "name"));
  std::string id = string_member(node, "guid");
  // Falls back to "id" only when "guid" is missing or not a string; a "guid" that is an empty
  // string is kept as it is.
  if (const auto it = node.find("guid"); it == node.end() || !it->is_string()) id = string_member(node, "id");
  const std::string label = safe_name_component(id);
  const std::vector<std::string> folder_path = stack;
  BookmarkFolder folder;
  const auto children = node.find("children");
  if (children != node.end() && children->is_array()) {
    for (const auto& child : *children) {
      if (!child.is_object()) continue;
      const auto type = child.find("type");
      // Checked before the comparisons below, so a child of unknown kind is skipped and its
      // siblings are still read.
      if (type == child.end() || !type->is_string()) continue;
      if (*type == "folder") {
        chrome_bookmarks(child, stack, out, depth + 1);
      } else if (*type == "url") {
        BookmarkEntry entry{string_member(child, "name"), string_member(child, "url"), chrome_added(child)};
        if (!entry.url.empty()) folder.bookmarks.push_back(std::move(entry));
      }
    }
  }
  stack.pop_back();
  if (!folder.bookmarks.empty()) {
    folder.label = hashed_label(label, folder_path);
    folder.path = folder_path;
    out.push_back(std::move(folder));
  }
}

EngineResult<std::vector<BookmarkFolder>> chrome_bookmark_roots(std::string_view bytes) {
  // nlohmann's parser keeps its own stack (no recursion); values nested
  // deeper than the folder limit can use are dropped while parsing, so a
  // hostile file cannot make the tree, or its destruction, deep.
  constexpr int kJsonDepthLimit = 2 * kBookmarkDepthLimit + 8;
  nlohmann::ordered_json top;
  try {
    // Each folder takes two levels of JSON, its object and its "children" array, which is why the
    // limit is twice the folder depth with a little room for the levels around them.
    top = nlohmann::ordered_json::parse(
        bytes.begin(), bytes.end(),
        [](int depth, nlohmann::ordered_json::parse_event_t, nlohmann::ordered_json&) { return depth <= kJsonDepthLimit; });
  } catch (const nlohmann::ordered_json::exception& e) {
    return make_err(document_error(e.what()));
  }
  const auto roots = top.is_object() ? top.find("roots") : top.end();
  // Tests is_object again before `roots` is used, since for any other value it is only the end
  // iterator.
  if (!top.is_object() || roots == top.end() || !roots->is_object()) {
    return make_err(document_error("no \"roots\" in the bookmarks file"));
  }
  std::vector<BookmarkFolder> folders;
  for (const auto& [key, root] : roots->items()) {
    if (!root.is_object()) continue;
    // A fresh stack for each root makes every path start with that root's own name.
    std::vector<std::string> stack;
    chrome_bookmarks(root, stack, folders, 0);
  }
  return folders;
}

// Checks the size, then the name, and only then opens anything. The SQLite store is handed on as a
// path, because it is copied and not read into memory; the other two share the read loop below.
EngineResult<std::vector<BookmarkFolder>> read_bookmark_store(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return make_err(EngineError::io(IoError::from_os(errno, "reading " + path.string())));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size > kBookmarkStoreCapBytes) return make_err(document_error(container_cap_message(size, kBookmarkStoreCapBytes)));
  const auto kind = bookmark_store_kind(path);
  if (!kind) return make_err(document_error("not a bookmarks store"));
  if (*kind == "firefox") return read_firefox(path);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return make_err(EngineError::io(IoError::from_os(errno, "opening " + path.string())));
  std::string bytes;
  char buffer[65536];
  // The file may have grown since its size was taken, so the loop has a bound of its own and ends
  // at most one buffer past the cap.
  while (bytes.size() <= kBookmarkStoreCapBytes) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int e = errno;
      ::close(fd);
      return make_err(EngineError::io(IoError::from_os(e, "reading " + path.string())));
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  if (*kind == "chrome") return chrome_bookmark_roots(bytes);
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (root == nullptr) return make_err(document_error("the file is not a readable property list"));
  // Frees the tree on every return from here on; the folders hold copies of its strings, so they
  // stay valid.
  std::unique_ptr<void, void (*)(plist_t)> owned(root, plist_free);
  std::vector<BookmarkFolder> folders;
  // A property list of another shape counts as a store without bookmarks, not as an error.
  if (plist_get_node_type(root) != PLIST_DICT) return folders;
  std::vector<std::string> stack;
  safari_bookmarks(root, stack, folders, 0);
  return folders;
}

}  // namespace tq::sources
