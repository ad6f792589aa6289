/*
 * Converts backup manifests and index entries to JSON and back. Reading goes through the record
 * descriptions, which the JsonRead specialisations connect to the generic reader, while writing is
 * spelled out by hand. The two sides share no list of fields, so a key added, renamed or removed
 * on one side must be changed on the other as well. The parse functions reduce any reading error
 * to an empty optional.
 */
#include "studio/backup_records.h"

#include "records/json/json_read.h"
#include "records/json/json_writer.h"

namespace tq::studio {

// The description is built on the first call and lives until the program ends, so the returned
// reference stays valid. All five keys are required, and manifest_json must write each of them for
// every file, or a manifest made here could not be read again.
const records::json::RecordDesc<ManifestFile>& manifest_file_record() {
  namespace json = records::json;
  static const auto desc = json::record<ManifestFile>("ManifestFile", {
                                                                          json::required<&ManifestFile::path>("path"),
                                                                          json::required<&ManifestFile::size>("size"),
                                                                          json::required<&ManifestFile::sha256>("sha256"),
                                                                          json::required<&ManifestFile::mtime>("mtime"),
                                                                          json::required<&ManifestFile::blocks>("blocks"),
                                                                      });
  return desc;
}

}  // namespace tq::studio

namespace tq::records::json {
// Specialised in the template's own namespace, which is why the studio namespace is closed and
// reopened around it. It stands ahead of manifest_record, because the files list there needs to
// know how a ManifestFile is read, and a specialisation must be declared before its first use.
template <>
struct JsonRead<studio::ManifestFile> : RecordRead<studio::ManifestFile, studio::manifest_file_record> {};
}  // namespace tq::records::json

namespace tq::studio {

const records::json::RecordDesc<Manifest>& manifest_record() {
  namespace json = records::json;
  static const auto desc = json::record<Manifest>("Manifest", {
                                                                  json::required<&Manifest::v>("v"),
                                                                  json::required<&Manifest::project_id>("project_id"),
                                                                  json::required<&Manifest::snapshot>("snapshot"),
                                                                  json::required<&Manifest::name>("name"),
                                                                  json::required<&Manifest::slug>("slug"),
                                                                  json::required<&Manifest::kind>("kind"),
                                                                  json::required<&Manifest::created>("created"),
                                                                  json::required<&Manifest::device>("device"),
                                                                  json::required<&Manifest::files>("files"),
                                                              });
  return desc;
}

// The first four fields identify the project and must be present. The others may be missing, so an
// entry without trashed still parses and counts as not in the trash.
const records::json::RecordDesc<IndexEntry>& index_entry_record() {
  namespace json = records::json;
  static const auto desc = json::record<IndexEntry>(
      "IndexEntry", {
                        json::required<&IndexEntry::project_id>("project_id"),
                        json::required<&IndexEntry::name>("name"),
                        json::required<&IndexEntry::slug>("slug"),
                        json::required<&IndexEntry::kind>("kind"),
                        json::defaulted<&IndexEntry::synced_version>("synced_version"),
                        json::optional<&IndexEntry::published_version>("published_version"),
                        json::defaulted<&IndexEntry::trashed>("trashed"),
                        json::defaulted<&IndexEntry::trash_changed>("trash_changed"),
                    });
  return desc;
}

}  // namespace tq::studio

namespace tq::records::json {
template <>
struct JsonRead<studio::Manifest> : RecordRead<studio::Manifest, studio::manifest_record> {};
template <>
struct JsonRead<studio::IndexEntry> : RecordRead<studio::IndexEntry, studio::index_entry_record> {};
}  // namespace tq::records::json

namespace tq::studio {

using records::json::JsonWriter;

// The order of the calls is the order of the keys in the text, so moving a line changes the bytes
// produced for the same manifest. Unsigned and signed calls follow the field types: created and
// mtime can hold negative values, sizes and numbers cannot.
std::string manifest_json(const Manifest& manifest) {
  JsonWriter out;
  out.begin_object();
  out.key("v").unsigned_integer(manifest.v);
  out.key("project_id").string(manifest.project_id);
  out.key("snapshot").unsigned_integer(manifest.snapshot);
  out.key("name").string(manifest.name);
  out.key("slug").string(manifest.slug);
  out.key("kind").string(manifest.kind);
  out.key("created").signed_integer(manifest.created);
  out.key("device").string(manifest.device);
  out.key("files").begin_array();
  for (const auto& file : manifest.files) {
    out.begin_object();
    out.key("path").string(file.path);
    out.key("size").unsigned_integer(file.size);
    out.key("sha256").string(file.sha256);
    out.key("mtime").signed_integer(file.mtime);
    // Written even when there are no blocks: an empty file gives an empty array, which keeps the
    // required key present.
    out.key("blocks").begin_array();
    for (const auto& block : file.blocks) out.string(block);
    out.end_array();
    out.end_object();
  }
  out.end_array();
  out.end_object();
  return out.take();
}

// The reader's reason for refusing the text is dropped; callers learn only that it is not a usable
// manifest.
std::optional<Manifest> parse_manifest_json(std::string_view text) {
  auto manifest = records::json::read_json<Manifest>(text);
  if (!manifest.ok()) return std::nullopt;
  return std::move(manifest).value();
}

std::string index_entry_json(const IndexEntry& entry) {
  JsonWriter out;
  out.begin_object();
  out.key("project_id").string(entry.project_id);
  out.key("name").string(entry.name);
  out.key("slug").string(entry.slug);
  out.key("kind").string(entry.kind);
  out.key("synced_version").unsigned_integer(entry.synced_version);
  out.key("published_version");
  // The key is already out, so a value must follow in both cases. An explicit null keeps "never
  // published" apart from version 0.
  if (entry.published_version) {
    out.unsigned_integer(*entry.published_version);
  } else {
    out.null();
  }
  out.key("trashed").signed_integer(entry.trashed);
  out.key("trash_changed").signed_integer(entry.trash_changed);
  out.end_object();
  return out.take();
}

// Gives a whole entry or nothing: one bad field refuses the text, and no partly filled entry gets
// out.
std::optional<IndexEntry> parse_index_entry_json(std::string_view text) {
  auto entry = records::json::read_json<IndexEntry>(text);
  if (!entry.ok()) return std::nullopt;
  return std::move(entry).value();
}

}  // namespace tq::studio
