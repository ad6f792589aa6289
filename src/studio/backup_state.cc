/*
 * Turns a BackupState into JSON and back, and reads, replaces or removes the file that holds it in
 * the project's studio folder. Reading goes from bytes through BackupStateFile, the on-disk shape,
 * into BackupState; writing goes straight from BackupState to text. A new field therefore has to
 * be added in five places: both structs, the record description, backup_state_json and the copy in
 * parse_backup_state_json.
 */
#include "studio/backup_state.h"

#include <cerrno>
#include <vector>

#include "records/json/json_read.h"
#include "records/json/json_writer.h"
#include "studio/project_files.h"
#include "studio/studio_folder.h"

namespace tq::studio {
namespace {

// The file's own shape: the set is an array on disk.
struct BackupStateFile {
  uint64_t seen = 0;
  uint64_t last = 0;
  std::string account;
  std::map<std::string, std::string> base;
  int32_t prefix_version = 0;
  std::vector<std::string> unrestorable;
  std::string last_sha;
  int32_t key_floor = 0;
  int64_t clock_seen = 0;
};

}  // namespace

const records::json::RecordDesc<BackupStateFile>& backup_state_record() {
  namespace json = records::json;
  using F = BackupStateFile;
  // Built once and kept for the life of the process, so the returned reference stays valid. The
  // key names must match those backup_state_json writes, or a saved value would not come back.
  static const auto desc = json::record<F>("BackupState", {
                                                              json::defaulted<&F::seen>("seen"),
                                                              json::defaulted<&F::last>("last"),
                                                              json::defaulted<&F::account>("account"),
                                                              json::defaulted<&F::base>("base"),
                                                              json::defaulted<&F::prefix_version>("prefix_version"),
                                                              json::defaulted<&F::unrestorable>("unrestorable"),
                                                              json::defaulted<&F::last_sha>("last_sha"),
                                                              json::defaulted<&F::key_floor>("key_floor"),
                                                              json::defaulted<&F::clock_seen>("clock_seen"),
                                                          });
  return desc;
}

}  // namespace tq::studio

namespace tq::records::json {
// The specialisation has to sit in the reader's namespace and come before read_json is first used
// for this type, which is why tq::studio is closed and reopened around it.
template <>
struct JsonRead<studio::BackupStateFile> : RecordRead<studio::BackupStateFile, studio::backup_state_record> {};
}  // namespace tq::records::json

namespace tq::studio {
namespace {

constexpr std::string_view kBackupFile = "backup.json";
// 256 << 20 is 268,435,456 bytes, or 256 MiB, the limit handed to read_file.
constexpr size_t kBackupReadCap = 256 << 20;

}  // namespace

std::string backup_state_json(const BackupState& state) {
  records::json::JsonWriter out(records::json::JsonWriter::Style::kPretty);
  out.begin_object();
  out.key("seen").unsigned_integer(state.seen);
  out.key("last").unsigned_integer(state.last);
  out.key("account").string(state.account);
  out.key("base").begin_object();
  // The map and the set below are already sorted, so walking them gives the byte order with no
  // sort here, and equal states give equal text.
  for (const auto& [path, sha] : state.base) out.key(path).string(sha);
  out.end_object();
  out.key("prefix_version").signed_integer(state.prefix_version);
  out.key("unrestorable").begin_array();
  for (const auto& path : state.unrestorable) out.string(path);
  out.end_array();
  out.key("last_sha").string(state.last_sha);
  out.key("key_floor").signed_integer(state.key_floor);
  out.key("clock_seen").signed_integer(state.clock_seen);
  out.end_object();
  return out.take();
}

// Gives none for empty or all-blank text, for text whose first non-blank character is not '{', and
// for whatever the reader refuses. For " [1]" the first non-blank index is 1, the character there
// is '[', and the text is refused before the reader sees it.
std::optional<BackupState> parse_backup_state_json(std::string_view text) {
  const auto trimmed = text.find_first_not_of(" \t\r\n");
  // The reader also takes a record's array form; this file is only ever an
  // object.
  if (trimmed == std::string_view::npos || text[trimmed] != '{') return std::nullopt;
  auto file = records::json::read_json<BackupStateFile>(text);
  if (!file.ok()) return std::nullopt;
  BackupState state;
  state.seen = file->seen;
  state.last = file->last;
  state.account = std::move(file->account);
  state.base = std::move(file->base);
  state.prefix_version = file->prefix_version;
  // Duplicates and order in the file's array do not matter: ["b","a","b"] becomes {"a","b"} and is
  // written back as ["a","b"].
  state.unrestorable = std::set<std::string>(file->unrestorable.begin(), file->unrestorable.end());
  state.last_sha = std::move(file->last_sha);
  state.key_floor = file->key_floor;
  state.clock_seen = file->clock_seen;
  return state;
}

// Only ENOENT, for the folder or for the file, counts as a project without notes and gives the
// default record. Other failures give kBackupStateLost, because passing them off as an empty
// record would reset `seen` and `last` to 0 and lose `base`. A file of zero bytes exists but does
// not parse, so it is an error too.
Result<BackupState, std::string> read_backup_state(const std::filesystem::path& project) {
  const auto studio = open_studio_folder(project);
  if (!studio.ok()) {
    if (studio.error().code == ENOENT) return BackupState{};
    return make_err(std::string(kBackupStateLost));
  }
  const auto bytes = studio->read_file(kBackupFile, kBackupReadCap);
  if (!bytes.ok()) {
    if (bytes.error().code == ENOENT) return BackupState{};
    return make_err(std::string(kBackupStateLost));
  }
  auto state = parse_backup_state_json(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!state) return make_err(std::string(kBackupStateLost));
  return std::move(*state);
}

// Replaces the whole record and merges nothing, so a caller changing one field must start from the
// state it read. The studio folder is obtained first, and its failure is returned before the file
// is touched.
Status<std::string> write_backup_state(const std::filesystem::path& project, const BackupState& state) {
  auto studio = make_studio_folder(project, "the project's .tavelquorn folder is a link; not writing into it");
  if (!studio.ok()) return make_err(std::move(studio).error());
  const std::string text = backup_state_json(state);
  const auto replaced = studio->replace_file(kBackupFile, temp_name_beside(kBackupFile),
                                             std::vector<uint8_t>(text.begin(), text.end()));
  if (!replaced.ok()) return make_err("cannot save the backup notes: " + replaced.error().message);
  return {};
}

// After success read_backup_state finds no file and returns the default record. Calling it twice
// is harmless, since ENOENT is accepted at both steps.
Status<std::string> clear_backup_state(const std::filesystem::path& project) {
  const auto studio = open_studio_folder(project);
  if (!studio.ok()) {
    if (studio.error().code == ENOENT) return {};
    // ELOOP is what opening a link without following it reports, so this case gets its own
    // message.
    if (studio.error().code == ELOOP) {
      return make_err(std::string("the project's .tavelquorn folder is a link; not changing it"));
    }
    return make_err("cannot open the .tavelquorn folder: " + studio.error().message);
  }
  const auto removed = studio->remove_file(kBackupFile);
  if (!removed.ok() && removed.error().code != ENOENT) {
    return make_err("cannot remove the backup notes: " + removed.error().message);
  }
  return {};
}

}  // namespace tq::studio
