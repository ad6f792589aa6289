// One source kind read over a container file made from fuzz input, the way
// a connector scan reads it: the file is written under a private root, the
// kind lists its members (the folder walk sees that one file), then every
// member listed is read again by its entry.
//
// What must hold: every entry lies in the file that was written, member ids
// are unique, and a member the listing gave is read again from the unchanged
// file, or refused for its own content (a message that does not parse) and
// never as if the file had changed or moved.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "fuzz/common/fuzz_check.h"
#include "fuzz/common/scratch_folder.h"
#include "sources/source_kind.h"
#include "sources/source_records.h"

namespace tq::fuzz {

inline sources::ScanSettings one_file_settings(const std::filesystem::path& file) {
  sources::ScanSettings settings;
  settings.folder_walk = [file](std::string_view root, const sources::ScanSettings&) -> EngineResult<sources::WalkResult> {
    sources::WalkResult walk;
    sources::SourceEntry entry;
    entry.source_uri = file.filename().string();
    entry.path = file;
    entry.root = std::filesystem::path(root);
    walk.entries.push_back(std::move(entry));
    return walk;
  };
  return settings;
}

inline void read_kind_over(std::string_view slug, std::string_view file_name, std::string_view bytes) {
  const sources::SourceKind* kind = sources::source_kind_for_slug(slug);
  TQ_FUZZ_CHECK(kind != nullptr, "no such source kind");
  ScratchFolder root("kind");
  const std::filesystem::path file = root.path() / std::string(file_name);
  {
    std::FILE* out = std::fopen(file.c_str(), "wb");
    if (out == nullptr) std::abort();
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) std::abort();
    std::fclose(out);
  }
  auto walk = kind->read_members(root.path().string(), one_file_settings(file));
  if (!walk.ok()) return;
  std::set<std::string> ids;
  for (const sources::SourceEntry& entry : walk->entries) {
    TQ_FUZZ_CHECK(entry.path == file, "an entry names another file than the container");
    if (!entry.member) continue;
    TQ_FUZZ_CHECK(ids.insert(entry.member->member_id).second, "two members share an id");
    auto again = kind->read_member(entry);
    if (again.ok()) continue;
    const std::string message = again.error().to_string();
    if (!again.error().is(EngineError::Kind::DocumentExtraction) || message.find("changed") != std::string::npos ||
        message.find("no longer") != std::string::npos) {
      std::fprintf(stderr, "member %s: %s\n", entry.source_uri.c_str(), message.c_str());
      TQ_FUZZ_CHECK(false, "a listed member of the unchanged file could not be found again");
    }
  }
}

}  // namespace tq::fuzz
