/*
 * Keeps the list of unfinished renames as a small JSON file in the studio folder. Writing goes
 * through a hand-driven JSON writer and reading through a record description, so the two must
 * agree on the keys. Saving replaces the whole file, and dropping one entry is a read, a filter
 * and a save. Reading turns each failure into an empty list, whereas writing reports its failures
 * as text.
 */
#include "studio/pending_renames.h"

#include <algorithm>
#include <cerrno>

#include "records/json/json_read.h"
#include "records/json/json_writer.h"
#include "studio/project_files.h"
#include "studio/studio_folder.h"

namespace tq::studio {

// The description is built on the first call and reused afterwards. Marking all three keys as
// required makes an entry without one of them fail the parse, and read_pending_renames then
// returns no entries at all.
const records::json::RecordDesc<PendingRename>& pending_rename_record() {
  namespace json = records::json;
  static const auto desc = json::record<PendingRename>("PendingRename", {
                                                                            json::required<&PendingRename::dir>("dir"),
                                                                            json::required<&PendingRename::held>("held"),
                                                                            json::required<&PendingRename::original>(
                                                                                "original"),
                                                                        });
  return desc;
}

}  // namespace tq::studio

namespace tq::records::json {
// A specialization has to be declared in the template's own namespace, hence the break in
// tq::studio. It must also stand ahead of read_pending_renames, whose read_json call for a vector
// of renames needs it.
template <>
struct JsonRead<studio::PendingRename> : RecordRead<studio::PendingRename, studio::pending_rename_record> {};
}  // namespace tq::records::json

namespace tq::studio {
namespace {

constexpr std::string_view kPendingFile = "pending-renames.json";
// 64 << 20 is 67108864 bytes, or 64 MiB, handed to read_file as its cap.
constexpr size_t kPendingReadCap = 64 << 20;

}  // namespace

// The key names repeat those in pending_rename_record; renaming one here alone would make saved
// lists unreadable. An empty list gives "[]", though write_pending_renames never saves that.
std::string pending_renames_json(const std::vector<PendingRename>& renames) {
  records::json::JsonWriter out(records::json::JsonWriter::Style::kCompact);
  out.begin_array();
  for (const auto& rename : renames) {
    out.begin_object();
    out.key("dir").string(rename.dir);
    out.key("held").string(rename.held);
    out.key("original").string(rename.original);
    out.end_object();
  }
  out.end_array();
  return out.take();
}

std::vector<PendingRename> read_pending_renames(const std::filesystem::path& project) {
  const auto studio = open_studio_folder(project);
  if (!studio.ok()) return {};
  const auto bytes = studio->read_file(kPendingFile, kPendingReadCap);
  if (!bytes.ok()) return {};
  // The view borrows from `bytes`, which therefore has to stay alive until parsing is done.
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto renames = records::json::read_json<std::vector<PendingRename>>(text);
  if (!renames.ok()) return {};
  return std::move(renames).value();
}

Status<std::string> write_pending_renames(const std::filesystem::path& project,
                                          const std::vector<PendingRename>& renames) {
  // Clearing opens the studio folder but does not make it, so a project without one is left
  // without one and the call succeeds.
  if (renames.empty()) {
    const auto studio = open_studio_folder(project);
    if (!studio.ok()) {
      if (studio.error().code == ENOENT) return {};
      if (studio.error().code == ELOOP) return make_err(std::string(kLinkedStudio));
      return make_err("cannot open the .tavelquorn folder: " + studio.error().message);
    }
    const auto removed = studio->remove_file(kPendingFile);
    if (!removed.ok() && removed.error().code != ENOENT) {
      return make_err("cannot remove the pending renames: " + removed.error().message);
    }
    return {};
  }
  // With entries to save the folder is made if need be, unlike in the branch above.
  auto studio = make_studio_folder(project, kLinkedStudio);
  if (!studio.ok()) return make_err(std::move(studio).error());
  const std::string text = pending_renames_json(renames);
  // The new text goes in under a temporary name first and then takes the place of the old file, so
  // a failed save is not meant to leave a half-written list under the real name.
  const auto replaced = studio->replace_file(kPendingFile, temp_name_beside(kPendingFile),
                                             std::vector<uint8_t>(text.begin(), text.end()));
  if (!replaced.ok()) return make_err("cannot save the pending renames: " + replaced.error().message);
  return {};
}

void drop_pending_rename(const std::filesystem::path& project, std::string_view held) {
  auto renames = read_pending_renames(project);
  // Matches on `held` alone, whatever the folder, so entries with the same temporary name in two
  // folders both go. When the last entry goes, the save that follows removes the file.
  std::erase_if(renames, [&](const PendingRename& rename) { return rename.held == held; });
  (void)write_pending_renames(project, renames);
}

}  // namespace tq::studio
