/*
 * Holds the JSON forms of four small state records: compaction intents, recent forgets, the last
 * backup and the last start failure. Each has a descriptor for reading and a hand-written writer
 * whose key names must match it. Forgets and the last backup also have functions that load and
 * save their files; for the other two, the caller moves the text to and from disk. The loaders
 * treat failure differently: forgets report an unreadable file, whereas the last backup becomes
 * none, which daily_backup_due takes as a reason to back up.
 */
#include "records/daemon_state.h"

#include "records/json/json_writer.h"

namespace tq::records {
namespace {

// Both keys are required, so an intent that lacks its output or its inputs is a read error and
// cannot pass for an intent with an empty input list.
const json::RecordDesc<CompactionIntent>& intent_record() {
  static const auto desc = json::record<CompactionIntent>("CompactionIntent", {
      json::required<&CompactionIntent::output_segment_id>("output_segment_id"),
      json::required<&CompactionIntent::input_segment_ids>("input_segment_ids"),
  });
  return desc;
}

// Only key, deleted_at_unix_ms and kind are required. Entries without the other keys still read,
// and keep the members' initial values; a key added later should be defaulted too, or lists
// already on disk would stop loading.
const json::RecordDesc<RecentForget>& forget_record() {
  static const auto desc = json::record<RecentForget>("RecentForget", {
      json::required<&RecentForget::key>("key"),
      json::defaulted<&RecentForget::chunk_keys>("chunk_keys"),
      json::required<&RecentForget::deleted_at_unix_ms>("deleted_at_unix_ms"),
      json::required<&RecentForget::kind>("kind"),
      json::defaulted<&RecentForget::partition_id>("partition_id"),
      json::defaulted<&RecentForget::client>("client"),
      json::defaulted<&RecentForget::mode>("mode"),
      json::defaulted<&RecentForget::restore_supersedes>("restore_supersedes"),
  });
  return desc;
}

// A file that lacks one of these keys fails to read, and read_last_backup then reports no backup.
const json::RecordDesc<LastBackup>& last_backup_record() {
  static const auto desc = json::record<LastBackup>("LastBackup", {
      json::required<&LastBackup::at_unix_ms>("at_unix_ms"),
      json::required<&LastBackup::snapshot_id>("snapshot_id"),
      json::required<&LastBackup::bytes_written>("bytes_written"),
  });
  return desc;
}

const json::RecordDesc<StartFailure>& start_failure_record() {
  static const auto desc = json::record<StartFailure>("StartFailure", {
      json::required<&StartFailure::reason>("reason"),
      json::required<&StartFailure::at_unix_ms>("at_unix_ms"),
      json::required<&StartFailure::version>("version"),
      json::required<&StartFailure::store_dir>("store_dir"),
  });
  return desc;
}

// Indexed by ForgetKind's value when writing and handed to the enum reader below, so the order
// must follow the enumerators. Changing a name makes stored lists that use it unreadable.
constexpr std::string_view kForgetKinds[] = {"forget", "partition_archive"};

}  // namespace

json::JsonResult<CompactionIntent> read_compaction_intent(std::string_view bytes) {
  return json::read_json<CompactionIntent>(bytes);
}

// Uses the writer's default style, unlike the other writers here, which ask for the pretty one.
// Input ids keep the order they have in the intent.
std::string write_compaction_intent_text(const CompactionIntent& intent) {
  json::JsonWriter w;
  w.begin_object();
  w.key("output_segment_id").unsigned_integer(intent.output_segment_id);
  w.key("input_segment_ids").begin_array();
  for (uint64_t id : intent.input_segment_ids) w.unsigned_integer(id);
  w.end_array();
  w.end_object();
  return w.take();
}

// Appends to the stem without adding a folder: "seg7" becomes "seg7.compaction-intent". The caller
// passes the stem without its extension and joins the result to a directory.
std::string compaction_intent_file_name(std::string_view output_segment_file_stem) {
  return std::string(output_segment_file_stem) + ".compaction-intent";
}

json::JsonResult<std::vector<RecentForget>> read_recent_forgets_text(std::string_view bytes) {
  return json::read_json<std::vector<RecentForget>>(bytes);
}

std::string write_recent_forgets_text(const std::vector<RecentForget>& entries) {
  json::JsonWriter w(json::JsonWriter::Style::kPretty);
  w.begin_array();
  for (const RecentForget& entry : entries) {
    w.begin_object();
    w.key("key").string(entry.key);
    // An empty list is left out, and the defaulted key brings it back as empty on reading, so
    // nothing is lost. partition_id, by contrast, is written even when it is empty.
    if (!entry.chunk_keys.empty()) {
      w.key("chunk_keys").begin_array();
      for (const auto& key : entry.chunk_keys) w.string(key);
      w.end_array();
    }
    w.key("deleted_at_unix_ms").unsigned_integer(entry.deleted_at_unix_ms);
    w.key("kind").string(kForgetKinds[static_cast<size_t>(entry.kind)]);
    w.key("partition_id").string(entry.partition_id);
    if (entry.client) w.key("client").string(*entry.client);
    if (entry.mode) w.key("mode").string(*entry.mode);
    if (entry.restore_supersedes) w.key("restore_supersedes").string(*entry.restore_supersedes);
    w.end_object();
  }
  w.end_array();
  return w.take();
}

// A missing file means nothing has been forgotten yet and gives an empty list. A file that cannot
// be read or parsed is an error, so that the caller does not take it for an empty list and save
// over the entries.
tq::Result<std::vector<RecentForget>, std::string> load_recent_forgets(const std::filesystem::path& store_folder) {
  auto bytes = base::read_file(store_folder / kRecentForgetsFile);
  if (!bytes.ok()) {
    if (bytes.error().not_found()) return std::vector<RecentForget>{};
    return make_err(bytes.error().message());
  }
  auto entries = read_recent_forgets_text(*bytes);
  if (!entries.ok()) return make_err(entries.error().to_string());
  return std::move(entries).value();
}

// Replaces the whole list, so the caller passes the entries to keep along with the new one. The
// file error is returned as it is, not turned into text as in load_recent_forgets.
tq::Status<base::FileError> save_recent_forgets(const std::filesystem::path& store_folder,
                                                const std::vector<RecentForget>& entries) {
  return base::write_file_atomic(store_folder / kRecentForgetsFile, write_recent_forgets_text(entries));
}

json::JsonResult<LastBackup> read_last_backup_text(std::string_view bytes) {
  return json::read_json<LastBackup>(bytes);
}

std::string write_last_backup_text(const LastBackup& last) {
  json::JsonWriter w(json::JsonWriter::Style::kPretty);
  w.begin_object();
  w.key("at_unix_ms").unsigned_integer(last.at_unix_ms);
  w.key("snapshot_id").string(last.snapshot_id);
  w.key("bytes_written").unsigned_integer(last.bytes_written);
  w.end_object();
  return w.take();
}

// A missing, unreadable or malformed file gives none alike. The cost is at most an extra backup,
// since daily_backup_due answers true for none; callers cannot learn from this result why there is
// no record.
std::optional<LastBackup> read_last_backup(const std::filesystem::path& backup_folder) {
  auto bytes = base::read_file(backup_folder / kLastBackupFile);
  if (!bytes.ok()) return std::nullopt;
  auto last = read_last_backup_text(*bytes);
  if (!last.ok()) return std::nullopt;
  return std::move(last).value();
}

// The record makes the next daily backup wait, so it should be written once the backup has
// succeeded; written earlier, it would hide a failed one until the interval has passed.
tq::Status<base::FileError> write_last_backup(const std::filesystem::path& backup_folder, const LastBackup& last) {
  return base::write_file_atomic(backup_folder / kLastBackupFile, write_last_backup_text(last));
}

bool daily_backup_due(const std::optional<LastBackup>& last, uint64_t now_unix_ms) {
  if (!last) return true;
  // The order is tested before subtracting because the values are unsigned: with a backup at 1000
  // and now at 400, now minus then would wrap to a huge number. Here the difference is 600, and a
  // backup is due only if that exceeds the allowed skew. Without this case, a time recorded by a
  // clock set far ahead would hold backups off until the clock caught up.
  if (last->at_unix_ms > now_unix_ms) return last->at_unix_ms - now_unix_ms > kBackupClockSkewMs;
  // The bound is inclusive: a backup exactly one interval old is already due, and one a
  // millisecond younger is not.
  return now_unix_ms - last->at_unix_ms >= kDailyBackupIntervalMs;
}

json::JsonResult<StartFailure> read_start_failure_text(std::string_view bytes) {
  return json::read_json<StartFailure>(bytes);
}

// Writes the four keys without conditions, matching the descriptor, which requires them all; an
// empty reason still appears as an empty string.
std::string write_start_failure_text(const StartFailure& failure) {
  json::JsonWriter w(json::JsonWriter::Style::kPretty);
  w.begin_object();
  w.key("reason").string(failure.reason);
  w.key("at_unix_ms").unsigned_integer(failure.at_unix_ms);
  w.key("version").string(failure.version);
  w.key("store_dir").string(failure.store_dir);
  w.end_object();
  return w.take();
}

}  // namespace tq::records

namespace tq::records::json {

// Ties each struct to its descriptor, which also lets the reader handle a vector of RecentForget
// element by element.
TQ_JSON_READ_RECORD(CompactionIntent, intent_record)
TQ_JSON_READ_RECORD(RecentForget, forget_record)
TQ_JSON_READ_RECORD(LastBackup, last_backup_record)
TQ_JSON_READ_RECORD(StartFailure, start_failure_record)

JsonResult<ForgetKind> JsonRead<ForgetKind>::read(TextDeserializer& de) {
  // Both overloads pass the same table, so a kind is accepted under the same names whichever
  // deserializer delivers it.
  return read_unit_enum<ForgetKind>(de, kForgetKinds, std::size(kForgetKinds));
}
JsonResult<ForgetKind> JsonRead<ForgetKind>::read(ContentDeserializer& de) {
  return read_unit_enum<ForgetKind>(de, kForgetKinds, std::size(kForgetKinds));
}

}  // namespace tq::records::json
