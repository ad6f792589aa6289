/*
 * Walks a working tree and sorts its files into those to list and those held back as private.
 * list_repo_files starts walk_repo at the root; each call adds its folder's ignore patterns to the
 * inherited ones, reads all entry names, then filters them and recurses into the folders that
 * remain. All calls append to one shared listing, which is sorted once at the end. The glob
 * functions underneath serve both the ignore patterns and the secret-name patterns.
 */
#include "sources/repo_walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>

#include "base/text.h"
#include "fts/utf8.h"

namespace tq::sources {

namespace {

constexpr std::string_view kSkippedFolders[] = {
    "node_modules", "target", "dist", "build", ".venv", "__pycache__", ".next", "vendor", "logs", "log",
    "tmp", "temp", "var", "coverage", "dist.noindex", "bench-models", "bench-results", "_to_delete",
    "Claude outputs"};
constexpr std::string_view kLockFiles[] = {"yarn.lock",    "Cargo.lock",     "poetry.lock",
                                           "Gemfile.lock", "pnpm-lock.yaml", "package-lock.json"};
constexpr std::string_view kSecretGlobs[] = {".env", ".env.*", "*.pem", "*.key", "*_rsa", "*.p12", "*secret*",
                                             "*credentials*"};
constexpr std::string_view kBinaryExtensions[] = {"o",   "a",   "gz",  "so",  "png", "jpg",  "gif",  "ico",
                                                  "svg", "ttf", "otf", "zip", "tar", "exe",  "dll",  "jar",
                                                  "jpeg", "woff", "wasm", "woff2", "dylib", "class"};

// Decoding to code points lets "?" stand for one character rather than one byte. A malformed byte
// becomes U+FFFD and moves on by one, so the loop still ends and bad bytes can be matched by
// wildcards.
std::u32string to_chars(std::string_view text) {
  std::u32string out;
  for (size_t pos = 0; pos < text.size();) {
    char32_t c = 0;
    size_t len = base::decode_utf8_at(text, pos, c);
    if (len == 0) {
      len = 1;
      c = 0xFFFD;
    }
    out.push_back(c);
    pos += len;
  }
  return out;
}

bool is_skipped_folder(std::string_view name) {
  // The longest name in the table, "Claude outputs", has 14 bytes, so longer names are turned away
  // before any comparison. A new entry of 16 bytes or more would never match unless this bound
  // grew too.
  if (name.size() >= 16) return false;
  for (std::string_view f : kSkippedFolders) {
    if (base::equals_ignore_ascii_case(name, f)) return true;
  }
  return false;
}

bool is_lock_file(std::string_view name) {
  return std::find(std::begin(kLockFiles), std::end(kLockFiles), name) != std::end(kLockFiles);
}

bool has_binary_extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  // A leading dot marks a hidden name, not an extension: ".png" has none, while "a.tar.gz" has
  // "gz".
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string ext = base::ascii_lower(name.substr(dot + 1));
  return std::find(std::begin(kBinaryExtensions), std::end(kBinaryExtensions), ext) != std::end(kBinaryExtensions);
}

// What the walk never lists, whatever the file holds.
bool is_lock_or_binary_file(std::string_view name) { return is_lock_file(name) || has_binary_extension(name); }

// Empty parts are kept, so "a//b" gives three and an empty text gives one; the result is never
// empty.
std::vector<std::string_view> split_slashes(std::string_view text) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t slash = text.find('/', start);
    parts.push_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

void log_line(const std::string& text) { std::cerr << "[tavelquorn] repo walk: " << text << "\n"; }

}  // namespace

// Trace of "*ab" on "aab": the star first takes nothing, "a" matches, then "b" fails on the second
// "a". The star grows to one character, matching resumes at index 1, and "ab" fits. Remembering
// only the last star is enough, since lengthening an earlier one can't open a match that the later
// one couldn't reach.
bool glob_match_chars(const std::u32string& p, const std::u32string& t) {
  // Iterative matching with one back-track point: the last "*" seen, which
  // tries ever longer runs (shortest first) as earlier attempts fail.
  size_t pi = 0, ti = 0;
  size_t star = std::u32string::npos, star_text = 0;
  while (ti < t.size()) {
    // The test for "*" keeps a pattern star from being used up as an ordinary character when the
    // text itself contains "*".
    if (pi < p.size() && (p[pi] == U'?' || (p[pi] != U'*' && p[pi] == t[ti]))) {
      ++pi;
      ++ti;
    } else if (pi < p.size() && p[pi] == U'*') {
      star = pi++;
      star_text = ti;
    } else if (star != std::u32string::npos) {
      pi = star + 1;
      ti = ++star_text;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  return pi == p.size();
}

bool glob_match(std::string_view pattern, std::string_view text) {
  return glob_match_chars(to_chars(pattern), to_chars(text));
}

bool match_pattern_segments(const std::vector<std::string>& p, const std::vector<std::string_view>& s) {
  // match[i][j]: pattern from i matches path from j.
  std::vector<std::vector<char>> match(p.size() + 1, std::vector<char>(s.size() + 1, 0));
  match[p.size()][s.size()] = 1;
  for (size_t i = p.size(); i-- > 0;) {
    // j starts one past the last segment so that a trailing "**" can match an empty rest; other
    // patterns leave that cell at 0.
    for (size_t j = s.size() + 1; j-- > 0;) {
      if (p[i] == "**") {
        for (size_t k = j; k <= s.size() && !match[i][j]; ++k) match[i][j] = match[i + 1][k];
      } else if (j < s.size()) {
        match[i][j] = match[i + 1][j + 1] && glob_match(p[i], s[j]);
      }
    }
  }
  return match[0][0];
}

// The last matching pattern decides, so `patterns` must run from the outermost folder's rules to
// the innermost. A negated pattern can thus bring back what an earlier one ignored.
bool is_gitignored(const std::vector<IgnorePattern>& patterns, std::string_view path, bool is_folder) {
  bool verdict = false;
  for (const IgnorePattern& pattern : patterns) {
    // A file inside a folder matched by such a pattern is still left out, because the walk never
    // enters that folder.
    if (!is_folder && pattern.dir_only) continue;
    std::string_view candidate = path;
    // A pattern holds only below the folder it came from: base "src" covers "src/a" but neither
    // "srcs/a" nor "src" itself. The rest of the path is then matched relative to that folder.
    if (!pattern.base.empty()) {
      if (path.size() <= pattern.base.size() || path.substr(0, pattern.base.size()) != pattern.base ||
          path[pattern.base.size()] != '/') {
        continue;
      }
      candidate = path.substr(pattern.base.size() + 1);
    }
    const std::vector<std::string_view> segments = split_slashes(candidate);
    bool matched = false;
    if (pattern.anchored) {
      matched = match_pattern_segments(pattern.components, segments);
    } else {
      for (std::string_view segment : segments) {
        // An unanchored pattern is tried on each path segment by itself, using its first component
        // alone; front() requires that there is one.
        if (glob_match(pattern.components.front(), segment)) {
          matched = true;
          break;
        }
      }
    }
    if (matched) verdict = !pattern.negated;
  }
  return verdict;
}

bool is_ignored_repo_entry(std::string_view name, bool is_folder) {
  return is_folder ? is_skipped_folder(name) : is_lock_file(name);
}

// Answers true for more than secret names: lock files and binary extensions count too, and for a
// folder only the skipped-folder table is asked.
bool is_secret_file_name(std::string_view name, bool is_folder) {
  if (is_folder) return is_ignored_repo_entry(name, true);
  // Secret names in any letter case: "Credentials.json" is as private as
  // "credentials.json" (ignore patterns stay case-sensitive, as git's are).
  return is_lock_or_binary_file(name) || matches_any_glob(name);
}

bool matches_any_glob(std::string_view file_name) {
  // Asked of every file a walk meets: the patterns are decoded once.
  static const std::vector<std::u32string> patterns = [] {
    std::vector<std::u32string> decoded;
    for (std::string_view g : kSecretGlobs) decoded.push_back(to_chars(base::ascii_lower(g)));
    return decoded;
  }();
  // Pattern and name are both lowered, in ASCII only. The whole name must fit: "*_rsa" takes
  // "ID_RSA" but not "id_rsa.pub".
  const std::u32string lowered = to_chars(base::ascii_lower(file_name));
  for (const std::u32string& pattern : patterns) {
    if (glob_match_chars(pattern, lowered)) return true;
  }
  return false;
}

IoStatus walk_repo(const std::filesystem::path& root, const std::filesystem::path& folder, std::string_view relative,
                   const std::vector<IgnorePattern>& inherited, const PrivateFileJudge& judge, RepoListing& listing) {
  // A copy per folder, so that patterns added here reach the subfolders but not the siblings.
  std::vector<IgnorePattern> patterns = inherited;
  {
    std::ifstream in(folder / ".gitignore", std::ios::binary);
    if (in) {
      std::ostringstream s;
      s << in.rdbuf();
      const std::string text = s.str();
      if (!in.bad() && base::is_valid_utf8(text)) {
        for (size_t start = 0; start <= text.size();) {
          const size_t lf = text.find('\n', start);
          std::string_view line = std::string_view(text).substr(start, lf == std::string::npos ? std::string::npos : lf - start);
          if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
          // `relative` becomes the pattern's base. Appending after the inherited patterns gives
          // the deeper file the last word in is_gitignored.
          if (auto p = parse_ignore_line(line, relative)) patterns.push_back(std::move(*p));
          if (lf == std::string::npos) break;
          start = lf + 1;
        }
      }
    }
  }
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    const IoError error = IoError::from_os(errno);
    // An empty `relative` marks the root, the one folder whose failure is returned; any other is
    // logged and passed over.
    if (relative.empty()) return make_err(error);
    log_line("couldn't read " + folder.string() + " (" + error.text() + "); skipping this subdirectory, the walk is now incomplete");
    listing.complete = false;
    return {};
  }
  // The listing's own file types spare one lstat per entry; an entry whose
  // type the file system does not report is examined by itself.
  std::vector<std::pair<std::string, unsigned char>> names;
  while (true) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // has to be cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) {
        log_line("a directory entry under " + folder.string() + " couldn't be read (" +
                 IoError::from_os(errno).text() + ") ; skipping it, the walk is now incomplete");
        listing.complete = false;
      }
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name, entry->d_type);
  }
  ::closedir(dir);
  // Names were gathered and the folder closed first, so recursion holds no directory handles open
  // however deep the tree is.
  for (const auto& [raw, type] : names) {
    const std::string name = fts::utf8_lossy(raw);
    // Hidden names stop here, before the secret patterns, so a ".env" appears in neither list.
    if (name.front() == '.') continue;
    // The path is built from the raw bytes, since the lossy `name` may no longer lead to the file
    // when its name isn't UTF-8.
    const std::filesystem::path full = folder / raw;
    mode_t mode = 0;
    if (type == DT_DIR) {
      mode = S_IFDIR;
    } else if (type == DT_LNK) {
      mode = S_IFLNK;
    } else if (type == DT_REG) {
      mode = S_IFREG;
    } else {
      struct stat st;
      if (::lstat(full.c_str(), &st) != 0) {
        log_line("couldn't get the file type of " + full.string() + " (" + IoError::from_os(errno).text() +
                 "); skipping it, the walk is now incomplete");
        listing.complete = false;
        continue;
      }
      mode = st.st_mode;
    }
    const std::string rel = relative.empty() ? name : std::string(relative) + "/" + name;
    // Skipping links also keeps the recursion free of cycles.
    if (S_ISLNK(mode)) continue;
    if (S_ISDIR(mode)) {
      // An ignored folder is dropped with all it holds, so a negated pattern for a file inside
      // can't bring that file back.
      if (is_skipped_folder(name) || is_gitignored(patterns, rel, true)) continue;
      TQ_TRY(walk_repo(root, full, rel, patterns, judge, listing));
      continue;
    }
    // This runs before the secret-name check, so an ignored file is not reported as private
    // either.
    if (is_lock_or_binary_file(name) || is_gitignored(patterns, rel, false)) continue;
    if (matches_any_glob(name)) {
      // Without a judge the name alone decides. A judge that returns no reason lets the file fall
      // through to the ordinary list.
      std::optional<std::string> reason = judge ? judge(rel, full) : std::string(kNamedLikePrivate);
      if (reason) {
        listing.private_files.push_back(PrivateFile{rel, std::move(*reason)});
        continue;
      }
    }
    SourceEntry entry;
    entry.source_uri = rel;
    entry.path = full;
    entry.root = root;
    listing.files.push_back(std::move(entry));
  }
  return {};
}

IoResult<RepoListing> list_repo_files(const std::filesystem::path& root, const PrivateFileJudge& judge) {
  RepoListing listing;
  TQ_TRY(walk_repo(root, root, "", {}, judge, listing));
  // readdir promises no order, so sorting makes the result repeatable. Whole paths are compared
  // byte by byte: "a-b" comes before "a/b", as "-" is below "/".
  std::stable_sort(listing.files.begin(), listing.files.end(),
                   [](const SourceEntry& a, const SourceEntry& b) { return a.source_uri < b.source_uri; });
  std::stable_sort(listing.private_files.begin(), listing.private_files.end(),
                   [](const PrivateFile& a, const PrivateFile& b) { return a.source_uri < b.source_uri; });
  return listing;
}

}  // namespace tq::sources
