/*
 * Computes the SHA-256 of project files and lists the files a backup looks at. A relative path is
 * walked one folder at a time from a pinned project folder, and the last name is then classified
 * and hashed in pieces. The saved conversation takes its own route through the studio folder.
 * Throughout, an empty optional means that nothing is there, while an error means that something
 * is there or could not be read.
 */
#include "studio/file_digests.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "crypto/sha256.h"
#include "studio/project_paths.h"
#include "studio/studio_folder.h"

namespace tq::studio {
namespace {

constexpr size_t kHashPiece = 1 << 20;
constexpr std::string_view kTranscriptName = "transcript.json";

using Digest = Result<std::optional<std::string>, std::string>;

// Shared last step of both routes in local_file_sha256. `name` is looked up in `folder`, while
// `shown` only appears in messages.
Digest digest_in(const platform::PinnedFolder& folder, std::string_view name, std::string_view shown) {
  const auto kind = folder.entry_kind(name);
  if (!kind.ok()) return make_err("cannot read " + std::string(shown) + ": " + kind.error().message);
  if (*kind == platform::EntryKind::kMissing) return std::optional<std::string>();
  if (*kind != platform::EntryKind::kFile) return make_err(std::string(kNotAPlainFile));
  auto digest = file_sha256(folder, name);
  if (!digest.ok()) {
    const int code = digest.error().code;
    // The file can vanish between the kind check and the read; that counts as missing, just as if
    // it had been gone at the first look.
    if (code == ENOENT) return std::optional<std::string>();
    // Swapped for something else after it was looked at.
    if (code == ELOOP || code == EINVAL) return make_err(std::string(kNotAPlainFile));
    return make_err("cannot read " + std::string(shown) + ": " + digest.error().message);
  }
  return std::optional<std::string>(std::move(digest).value());
}

}  // namespace

// The digest is fed piece by piece, so memory use stays at one 1 MiB buffer whatever the file's
// size. If the read fails part way, the partial digest is dropped and the error returned.
Result<std::string, platform::PlatformError> file_sha256(const platform::PinnedFolder& folder, std::string_view name) {
  std::vector<uint8_t> buffer(kHashPiece, 0);
  crypto::Sha256Stream digest;
  const auto read = folder.read_file_pieces(name, buffer, [&](std::span<const uint8_t> piece) {
    digest.update(piece);
    return true;
  });
  if (!read.ok()) return make_err(read.error());
  return digest.finish_hex();
}

Digest local_file_sha256(const std::filesystem::path& project, std::string_view relative) {
  // Only this exact spelling takes the studio route; any other text goes through
  // clean_relative_path below.
  if (relative == kTranscriptPath) {
    const auto studio = open_studio_folder(project);
    if (!studio.ok()) {
      if (studio.error().code == ENOENT) return std::optional<std::string>();
      if (studio.error().code == ELOOP) return make_err(std::string(kLinkedStudio));
      return make_err("cannot open the .tavelquorn folder: " + studio.error().message);
    }
    return digest_in(*studio, kTranscriptName, relative);
  }
  auto cleaned = clean_relative_path(relative);
  if (!cleaned.ok()) return make_err(std::move(cleaned).error());
  const std::vector<std::string>& components = *cleaned;
  const std::string shown = join_components(components);
  auto opened = platform::PinnedFolder::open(project, false);
  if (!opened.ok()) {
    if (opened.error().code == ENOENT) return std::optional<std::string>();
    if (opened.error().code == ELOOP) return make_err(std::string("the site folder is a link"));
    return make_err("cannot open the site folder: " + opened.error().message);
  }
  platform::PinnedFolder current = std::move(opened).value();
  // Stops before the last component, which is the file itself: for "a/b/c.txt" it opens a, then b,
  // and digest_in looks for c.txt in b. A plain "c.txt" skips the loop.
  for (size_t i = 0; i + 1 < components.size(); ++i) {
    auto next = current.child(components[i], false);
    if (!next.ok()) {
      // ENOTDIR means a file stands where the path needs a folder, so nothing can exist at the
      // full path and the answer is none, not an error.
      if (next.error().code == ENOENT || next.error().code == ENOTDIR) return std::optional<std::string>();
      if (next.error().code == ELOOP) return make_err(shown + " passes through a link");
      return make_err("cannot read " + shown + ": " + next.error().message);
    }
    current = std::move(next).value();
  }
  return digest_in(current, components.back(), shown);
}

Result<ProjectFileList, std::string> backup_file_list(const std::filesystem::path& project) {
  auto listed = list_project_files(project);
  if (!listed.ok()) return make_err(std::move(listed).error());
  ProjectFileList list = std::move(listed).value();
  // A studio folder that cannot be opened, or a transcript that is not a plain file, leaves the
  // conversation out without failing the list.
  if (const auto studio = open_studio_folder(project); studio.ok()) {
    const auto kind = studio->entry_kind(kTranscriptName);
    if (kind.ok() && *kind == platform::EntryKind::kFile) list.files.emplace_back(kTranscriptPath);
  }
  // std::unique removes only neighbouring repeats, so the sort has to come first. It also puts the
  // transcript, appended last, in its place.
  std::sort(list.files.begin(), list.files.end());
  list.files.erase(std::unique(list.files.begin(), list.files.end()), list.files.end());
  return list;
}

}  // namespace tq::studio
