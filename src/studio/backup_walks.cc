/*
 * Cleans up what interrupted work left in a project: it deletes stale temporary files and gives
 * set-aside files their own names back. sweep and put_back recurse over the tree under the same
 * depth limit and folder exclusions, while resolve goes straight to the folder a recorded rename
 * names. apply_pending_renames settles the recorded list first and then runs the put_back walk,
 * joining the messages of both. An entry that cannot be examined is left as it is.
 */
#include "studio/backup_walks.h"

#include <cerrno>
#include <optional>

#include "crypto/bytes.h"
#include "platform/pinned_folder.h"
#include "studio/pending_renames.h"

namespace tq::studio {
namespace {

using platform::EntryKind;
using platform::PinnedFolder;

// The project folder is depth 0, so folders up to twelve levels below it are handled and the
// thirteenth is not. This also bounds how many folders the recursion holds open.
constexpr int kMaxSweepDepth = 12;
constexpr std::string_view kSetAsideEnd = ".tqmv";

// ".git" and "node_modules" are skipped at every level, "history" and "trash" only directly inside
// the project's own .tavelquorn, so a person's folder called "history" is still walked.
bool skipped_folder(std::string_view name, bool inside_studio_folder) {
  if (name == ".git" || name == "node_modules") return true;
  return inside_studio_folder && (name == "history" || name == "trash");
}

void sweep(const PinnedFolder& folder, bool inside_studio_folder, int64_t now, int depth) {
  if (depth > kMaxSweepDepth) return;
  const auto names = folder.names();
  if (!names.ok()) return;
  for (const std::string& name : *names) {
    const auto info = folder.entry_info(name);
    // Links are passed over even when their name ends in ".tqtmp"; kMissing covers an entry that
    // vanished after the listing.
    if (!info.ok() || info->kind == EntryKind::kLink || info->kind == EntryKind::kMissing) continue;
    if (info->kind == EntryKind::kFolder) {
      if (skipped_folder(name, inside_studio_folder)) continue;
      auto child = folder.child(name, false);
      if (child.ok()) sweep(*child, depth == 0 && name == ".tavelquorn", now, depth + 1);
      continue;
    }
    if (name.size() >= 6 && name.ends_with(".tqtmp")) {
      // A time before the epoch counts as 0, which keeps the age from exceeding `now`. A file
      // exactly 86400 seconds old stays and one of 86401 goes; a time in the future gives a
      // negative age and stays.
      const int64_t modified = info->modified_seconds < 0 ? 0 : info->modified_seconds;
      if (now - modified > kStaleTempSeconds) (void)folder.remove_file(name);
    }
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool valid_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t extra = 0;
    uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, code = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + extra and must lie inside the text, so a sequence cut
    // off at the end is refused before it is read.
    if (i + extra >= text.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes 3 * 64 + 41 = 233, or
      // U+00E9.
      code = (code << 6) | (next & 0x3F);
    }
    // Refuses overlong forms, such as C0 AF for '/', as well as surrogates and codes above
    // 0x10FFFF, which the lead byte test lets through.
    if ((extra == 1 && code < 0x80) || (extra == 2 && code < 0x800) || (extra == 3 && code < 0x10000) ||
        code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

// The name a hex-form set-aside name stands for. NUL is refused with the
// other separators: it would cut the name short in every system call.
std::optional<std::string> decoded_set_aside(std::string_view name) {
  // ".612e747874.tqmv" loses its dot and ending, and the pairs 61 2e 74 78 74 give "a.txt". Names
  // that do not decode are treated as ordinary entries by put_back.
  if (name.size() <= kSetAsideEnd.size() || name[0] != '.' || !name.ends_with(kSetAsideEnd)) return std::nullopt;
  const std::string_view hex = name.substr(1, name.size() - 1 - kSetAsideEnd.size());
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = hex_digit(hex[i]);
    const int low = hex_digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
  }
  if (!valid_utf8(out) || !is_plain_file_name(out) || out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

void put_back(const PinnedFolder& folder, const std::string& relative, bool inside_studio_folder, int depth,
              std::vector<std::string>& messages) {
  if (depth > kMaxSweepDepth) return;
  const auto names = folder.names();
  if (!names.ok()) return;
  for (const std::string& name : *names) {
    const auto kind = folder.entry_kind(name);
    if (!kind.ok() || *kind == EntryKind::kLink || *kind == EntryKind::kMissing) continue;
    // Comes before the folder test, so a folder under a set-aside name is renamed back too, and is
    // not entered in this walk.
    if (const auto original = decoded_set_aside(name)) {
      const auto there = folder.entry_kind(*original);
      if (!there.ok()) continue;
      if (*there == EntryKind::kMissing) {
        const auto moved = folder.move_to(name, folder, *original);
        // EEXIST means the name was taken between the check and the move, so it falls through to
        // the message. After other failures the entry keeps its set-aside name for a later call.
        if (moved.ok() || moved.error().code != EEXIST) continue;
      }
      messages.push_back(set_aside_message(*original, name, relative));
      continue;
    }
    if (*kind != EntryKind::kFolder || skipped_folder(name, inside_studio_folder)) continue;
    auto child = folder.child(name, false);
    if (!child.ok()) continue;
    // `relative` only serves the messages: "" becomes "src", then "src/lib". The folders
    // themselves are reached through descriptors.
    put_back(*child, relative.empty() ? name : relative + "/" + name, depth == 0 && name == ".tavelquorn", depth + 1,
             messages);
  }
}

// kDrop takes the record off the list, kKeep leaves it for the next call, and kKeepWithNote leaves
// it and also tells the person.
enum class Resolution { kDrop, kKeep, kKeepWithNote };

Resolution resolve(const PinnedFolder& project, const PendingRename& rename) {
  // The names come from a file, so each must be a single plain component; otherwise ".." or a
  // slash could lead out of the folder.
  if (!is_plain_file_name(rename.held) || !is_plain_file_name(rename.original)) return Resolution::kDrop;
  std::vector<std::string> components;
  size_t start = 0;
  // Splits `dir` at slashes and ignores empty parts: "a//b/" gives "a" and "b", and an empty `dir`
  // means the project folder itself.
  while (start <= rename.dir.size()) {
    const size_t slash = rename.dir.find('/', start);
    const size_t end = slash == std::string::npos ? rename.dir.size() : slash;
    const std::string component = rename.dir.substr(start, end - start);
    if (!component.empty()) {
      if (!is_plain_file_name(component)) return Resolution::kDrop;
      components.push_back(component);
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::optional<PinnedFolder> folder;
  const PinnedFolder* at = &project;
  for (const std::string& component : components) {
    auto next = at->child(component, false);
    // A link on the way, or a folder that is gone: nothing to put back here.
    if (!next.ok()) return Resolution::kDrop;
    // The child is opened before emplace destroys the parent it was opened from, so one folder is
    // enough to walk down.
    folder.emplace(std::move(next).value());
    at = &*folder;
  }
  const auto held = at->entry_kind(rename.held);
  // A failed lookup is not the same as a missing file: the record is kept, since the held file may
  // still be there.
  if (!held.ok()) return Resolution::kKeep;
  if (*held == EntryKind::kMissing) return Resolution::kDrop;
  const auto original = at->entry_kind(rename.original);
  if (!original.ok()) return Resolution::kKeep;
  if (*original == EntryKind::kMissing) {
    const auto moved = at->move_to(rename.held, *at, rename.original);
    if (moved.ok()) return Resolution::kDrop;
    return moved.error().code == EEXIST ? Resolution::kKeepWithNote : Resolution::kKeep;
  }
  return Resolution::kKeepWithNote;
}

}  // namespace

void sweep_stale_temp_files(const std::filesystem::path& project, int64_t now) {
  const auto folder = PinnedFolder::open(project, false);
  if (folder.ok()) sweep(*folder, false, now, 0);
}

std::string set_aside_message(std::string_view name, std::string_view held, std::string_view dir) {
  std::string where = dir.empty() ? std::string() : " in " + std::string(dir);
  return "A file named " + std::string(name) + " was set aside as " + std::string(held) + where +
         " during a rename, and " + std::string(name) +
         " was created again since, so it was not put back. Compare the two and delete the one you do not want.";
}

std::string hex_set_aside_name(std::string_view name) {
  return "." + crypto::to_hex(crypto::bytes_of(name)) + std::string(kSetAsideEnd);
}

std::vector<std::string> restore_set_aside_files(const std::filesystem::path& project) {
  std::vector<std::string> messages;
  const auto folder = PinnedFolder::open(project, false);
  if (folder.ok()) put_back(*folder, "", false, 0, messages);
  return messages;
}

bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos;
}

std::vector<std::string> apply_pending_renames(const std::filesystem::path& project) {
  std::vector<std::string> notes;
  const std::vector<PendingRename> pending = read_pending_renames(project);
  if (!pending.empty()) {
    const auto folder = PinnedFolder::open(project, false);
    std::vector<PendingRename> kept;
    for (const PendingRename& rename : pending) {
      // If the project folder cannot be opened, all records are kept rather than judged.
      const Resolution resolution = folder.ok() ? resolve(*folder, rename) : Resolution::kKeep;
      if (resolution == Resolution::kDrop) continue;
      if (resolution == Resolution::kKeepWithNote) {
        notes.push_back(set_aside_message(rename.original, rename.held, rename.dir));
      }
      kept.push_back(rename);
    }
    (void)write_pending_renames(project, kept);
  }
  // Runs even with no records, and so finds set-aside names that no record mentions.
  for (std::string& message : restore_set_aside_files(project)) notes.push_back(std::move(message));
  return notes;
}

}  // namespace tq::studio
