// A repository's working tree as a sorted list of files: hidden entries,
// build and dependency folders, lock files, binary files and whatever the
// repository's own .gitignore files ignore left out (a subset of git's
// rules: no character classes, no escapes, no case folding). A file named
// like a secret's is judged by the private check the caller hands in, bound
// to the root: one it calls private is left out and returned with its
// reason, any other is listed. Links are never followed. Problems below the
// root are logged on standard error and make the listing incomplete; only
// an unreadable root fails.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sources/ignore_rules.h"
#include "sources/source_records.h"
#include "base/engine_error.h"

namespace tq::sources {

// One usable line of a .gitignore (its segments are `components`).
using IgnorePattern = IgnoreRule;
bool is_gitignored(const std::vector<IgnorePattern>& patterns, std::string_view relative_path, bool is_folder);
bool match_pattern_segments(const std::vector<std::string>& pattern, const std::vector<std::string_view>& path);
// "?" one character, "*" any run; whole text, case-sensitive.
bool glob_match(std::string_view pattern, std::string_view text);
bool glob_match_chars(const std::u32string& pattern, const std::u32string& text);

bool is_ignored_repo_entry(std::string_view name, bool is_folder);
bool is_secret_file_name(std::string_view name, bool is_folder);
bool matches_any_glob(std::string_view file_name);

// Why a file named like a secret's, at `source_uri` below the walked root
// (`path` in full), stays out as private; none: it is listed. The caller's
// private check, reading the file below the root (ingest/private_reason.h).
using PrivateFileJudge =
    std::function<std::optional<std::string>(std::string_view source_uri, const std::filesystem::path& path)>;

struct RepoListing {
  std::vector<SourceEntry> files;  // sorted by source_uri, byte-wise
  std::vector<PrivateFile> private_files;  // left out as private, sorted by source_uri
  bool complete = true;
};
// Without a judge every file named like a secret's is left out by its name
// (kNamedLikePrivate).
IoResult<RepoListing> list_repo_files(const std::filesystem::path& root, const PrivateFileJudge& judge = {});
// One folder's files appended recursively to `listing`; an error only for
// the root.
IoStatus walk_repo(const std::filesystem::path& root, const std::filesystem::path& folder, std::string_view relative,
                   const std::vector<IgnorePattern>& inherited, const PrivateFileJudge& judge, RepoListing& listing);

}  // namespace tq::sources
