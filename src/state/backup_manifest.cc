/*
 * Reads and writes manifest.json, a backup destination's list of blobs and snapshots. Reading goes
 * through the record tables, which plug in custom readers, so a malformed blob name, key id,
 * archive id or seal makes the whole read fail. Writing is spelled out member by member, and its
 * keys must match the tables. blob_file_name and is_blob_file_name are two sides of one naming
 * rule and have to change together. A missing manifest reads as an empty one, while one that does
 * not parse is an error.
 */
#include "state/backup_manifest.h"

#include "base/atomic_file.h"
#include "base/text.h"
#include "records/json/json_writer.h"

namespace tq::state {

namespace json = ::tq::records::json;
namespace fs = std::filesystem;

namespace {

// Indexed by BlobKind's numeric value when writing, so the order must follow the enumerators. The
// count 2 in BlobKindRead has to change with the list.
constexpr std::string_view kBlobKindNames[] = {"segment", "checkpoint"};
constexpr std::string_view kBlobNameWanted = "a blob file name";

// Empty text is refused, so "seg--0000002a.zst.enc", which has no id, is not a blob name.
bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Capitals are refused, so a checksum has a single spelling and a blob a single name.
bool is_lower_hex8(std::string_view text) {
  if (text.size() != 8) return false;
  for (char c : text) {
    bool digit = c >= '0' && c <= '9';
    bool lower = c >= 'a' && c <= 'f';
    if (!digit && !lower) return false;
  }
  return true;
}

// A blob name, refused unless it has the form the writer gives blob files.
struct BlobNameRead {
  using value_type = std::string;
  template <typename D>
  static json::JsonResult<std::string> read(D& de) {
    // Tested while the value is being read and not afterwards, so the failure comes out as a
    // reader error that quotes the offending name.
    return de.deserialize_str("a string", [](std::string name) -> json::JsonResult<std::string> {
      if (!is_blob_file_name(name)) return make_err(json::invalid_value(json::Unexpected::string(name), kBlobNameWanted));
      return name;
    });
  }
};

// The blob map: names checked as above, a repeated name keeps the later entry.
struct BlobMapRead {
  using value_type = std::map<std::string, BlobEntry>;
  template <typename D>
  static json::JsonResult<value_type> read(D& de) {
    return de.deserialize_map("a map", [](auto& map) -> json::JsonResult<value_type> {
      value_type out;
      // One turn per member: an empty key marks the end of the map, otherwise the value is read
      // before the next key is asked for.
      while (true) {
        auto key = map.next_key();
        if (!key.ok()) return make_err(std::move(key).error());
        if (!*key) return out;
        // Refused before its value is read, so a key such as "notes.txt" or "../x" does not get
        // into the map.
        if (!is_blob_file_name(**key)) {
          return make_err(json::invalid_value(json::Unexpected::string(**key), kBlobNameWanted));
        }
        json::JsonStatus status = map.next_value([&](auto& value) -> json::JsonStatus {
          auto entry = json::JsonRead<BlobEntry>::read(value);
          if (!entry.ok()) return make_err(std::move(entry).error());
          // insert_or_assign replaces an entry already there, where emplace would keep the earlier
          // one. The key can be moved from because nothing reads it after this.
          out.insert_or_assign(std::move(**key), std::move(entry).value());
          return {};
        });
        if (!status.ok()) return make_err(std::move(status).error());
      }
    });
  }
};


// Reads a snapshot's blob names with the same check as the map's keys. Order and repeats are kept,
// and whether a name is also listed in the manifest's blobs is not looked at here.
struct BlobRefsRead {
  using value_type = std::vector<std::string>;
  template <typename D>
  static json::JsonResult<value_type> read(D& de) {
    return de.deserialize_seq("a sequence", [](auto& seq) -> json::JsonResult<value_type> {
      value_type out;
      while (true) {
        // The callback handles one element; a false result from next_element marks the end of the
        // list.
        auto more = seq.next_element([&](auto& element) -> json::JsonStatus {
          auto name = BlobNameRead::read(element);
          if (!name.ok()) return make_err(std::move(name).error());
          out.push_back(std::move(name).value());
          return {};
        });
        if (!more.ok()) return make_err(std::move(more).error());
        if (!*more) return out;
      }
    });
  }
};

using BlobKindRead = json::UnitEnumRead<BlobKind, kBlobKindNames, 2>;

// The length must match exactly, so neither a shortened nor a padded id passes, and capitals are
// refused.
bool is_lower_hex_text(std::string_view text, size_t digits) {
  if (text.size() != digits) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// An optional text of exactly `Digits` lower-case hexadecimal digits; null
// reads as none.
template <size_t Digits, const std::string_view* Wanted>
struct HexTextRead {
  using value_type = std::optional<std::string>;
  template <typename D>
  static json::JsonResult<value_type> read(D& de) {
    // Null takes the first callback and gives none. A present value takes the second, where an
    // empty string is an error, since its length is not Digits.
    return de.deserialize_option(
        []() -> json::JsonResult<value_type> { return value_type(); },
        [](auto& some) -> json::JsonResult<value_type> {
          return some.deserialize_str("a string", [](std::string text) -> json::JsonResult<value_type> {
            if (!is_lower_hex_text(text, Digits)) {
              return make_err(json::invalid_value(json::Unexpected::string(text), *Wanted));
            }
            return value_type(std::move(text));
          });
        });
  }
};

// These texts are named constants because HexTextRead takes the address of one as a template
// argument, which needs an object with static storage.
constexpr std::string_view kKeyIdWanted = "a key id (32 lower-case hexadecimal digits)";
constexpr std::string_view kArchiveIdWanted = "an archive id (32 lower-case hexadecimal digits)";
constexpr std::string_view kSealWanted = "a seal (64 lower-case hexadecimal digits)";
using KeyIdRead = HexTextRead<32, &kKeyIdWanted>;
using ArchiveIdRead = HexTextRead<32, &kArchiveIdWanted>;
using SealRead = HexTextRead<64, &kSealWanted>;

// Writes its five members without condition, because blob_entry_record requires each of them on
// reading.
void write_blob_entry(json::JsonWriter& w, const BlobEntry& entry) {
  w.begin_object();
  w.key("kind").string(kBlobKindNames[static_cast<size_t>(entry.kind)]);
  w.key("segment_id_or_checkpoint_id").unsigned_integer(entry.segment_id_or_checkpoint_id);
  w.key("crc32c").unsigned_integer(entry.crc32c);
  w.key("compressed_encrypted_bytes").unsigned_integer(entry.compressed_encrypted_bytes);
  w.key("plaintext_bytes").unsigned_integer(entry.plaintext_bytes);
  w.end_object();
}

void write_snapshot_entry(json::JsonWriter& w, const SnapshotEntry& entry) {
  w.begin_object();
  w.key("id").string(entry.id);
  w.key("created_at").string(entry.created_at);
  w.key("embedding_model_id").string(entry.embedding_model_id);
  w.key("embedding_dim").unsigned_integer(entry.embedding_dim);
  w.key("blob_refs").begin_array();
  for (const std::string& name : entry.blob_refs) w.string(name);
  w.end_array();
  w.key("degraded").boolean(entry.degraded);
  // Written as null when it is not known, so the key is present in either case.
  w.key("contains_unrestorable_compaction_output");
  if (entry.contains_unrestorable_compaction_output) {
    w.boolean(*entry.contains_unrestorable_compaction_output);
  } else {
    w.null();
  }
  // These three are left out altogether when they hold nothing, unlike the member above.
  if (entry.sync_scope) w.key("sync_scope").string(*entry.sync_scope);
  if (entry.connector_registry) w.key("connector_registry").string(*entry.connector_registry);
  if (entry.settings) w.key("settings").string(*entry.settings);
  w.end_object();
}

}  // namespace

// A segment with id 7 and checksum 42 (hexadecimal 2a) becomes "seg-7-0000002a.zst.enc". The
// checksum is part of the name, so the same id with other content gets another name.
std::string blob_file_name(BlobKind kind, uint64_t id, uint32_t crc32c) {
  return std::string(kind == BlobKind::kSegment ? "seg-" : "ckpt-") + std::to_string(id) + "-" + base::lower_hex8(crc32c) + ".zst.enc";
}

// Takes the name apart from both ends: "seg-7-0000002a.zst.enc" loses its prefix and suffix, and
// the remaining "7-0000002a" splits into the id "7" and the checksum "0000002a". The form alone is
// tested, not whether such a blob exists.
bool is_blob_file_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".zst.enc";
  if (name.starts_with("seg-")) {
    name.remove_prefix(4);
  } else if (name.starts_with("ckpt-")) {
    name.remove_prefix(5);
  } else {
    return false;
  }
  if (!name.ends_with(kSuffix)) return false;
  name.remove_suffix(kSuffix.size());
  // The first dash separates id and checksum. A further dash falls into the checksum part and
  // fails the hexadecimal test there.
  size_t dash = name.find('-');
  if (dash == std::string_view::npos) return false;
  std::string_view id = name.substr(0, dash);
  // The largest uint64_t, 18446744073709551615, has 20 digits, so the ids blob_file_name writes
  // fit. The length is compared, not the value.
  return all_digits(id) && id.size() <= 20 && is_lower_hex8(name.substr(dash + 1));
}

// The same test KeyIdRead applies, so a text accepted here can be written as key_id and read back.
bool is_key_id_text(std::string_view text) { return is_lower_hex_text(text, 32); }

// The five members are required, so one incomplete entry fails the read of the whole manifest.
const json::RecordDesc<BlobEntry>& blob_entry_record() {
  static const auto desc = json::record<BlobEntry>(
      "BlobEntry", {
                       json::required<&BlobEntry::kind, BlobKindRead>("kind"),
                       json::required<&BlobEntry::segment_id_or_checkpoint_id>("segment_id_or_checkpoint_id"),
                       json::required<&BlobEntry::crc32c>("crc32c"),
                       json::required<&BlobEntry::compressed_encrypted_bytes>("compressed_encrypted_bytes"),
                       json::required<&BlobEntry::plaintext_bytes>("plaintext_bytes"),
                   });
  return desc;
}

// The first five members are required and the other five defaulted. blob_refs names its own reader
// because the plain one for lists of strings would not check the names.
const json::RecordDesc<SnapshotEntry>& snapshot_entry_record() {
  static const auto desc = json::record<SnapshotEntry>(
      "SnapshotEntry",
      {
          json::required<&SnapshotEntry::id>("id"),
          json::required<&SnapshotEntry::created_at>("created_at"),
          json::required<&SnapshotEntry::embedding_model_id>("embedding_model_id"),
          json::required<&SnapshotEntry::embedding_dim>("embedding_dim"),
          json::required<&SnapshotEntry::blob_refs, BlobRefsRead>("blob_refs"),
          json::defaulted<&SnapshotEntry::degraded>("degraded"),
          json::defaulted<&SnapshotEntry::contains_unrestorable_compaction_output>(
              "contains_unrestorable_compaction_output"),
          json::defaulted<&SnapshotEntry::sync_scope>("sync_scope"),
          json::defaulted<&SnapshotEntry::connector_registry>("connector_registry"),
          json::defaulted<&SnapshotEntry::settings>("settings"),
      });
  return desc;
}


// No member is required. The hexadecimal ones and the blob map name their readers here; without
// that, their form would go unchecked.
const json::RecordDesc<Manifest>& manifest_record() {
  static const auto desc = json::record<Manifest>("Manifest", {
                                                                  json::defaulted<&Manifest::blobs, BlobMapRead>("blobs"),
                                                                  json::defaulted<&Manifest::snapshots>("snapshots"),
                                                                  json::defaulted<&Manifest::key_id, KeyIdRead>("key_id"),
                                                                  json::defaulted<&Manifest::archive_id, ArchiveIdRead>("archive_id"),
                                                                  json::defaulted<&Manifest::seal, SealRead>("seal"),
                                                              });
  return desc;
}

json::JsonResult<Manifest> read_manifest_json(std::string_view text) { return json::read_json<Manifest>(text); }

// Builds the whole text in memory, so write_manifest_file has the complete content before it
// touches the disk.
std::string write_manifest_json(const Manifest& manifest) {
  json::JsonWriter w(json::JsonWriter::Style::kPretty);
  w.begin_object();
  w.key("blobs").begin_object();
  // Names are written unchecked, yet read_manifest_json refuses those of another form, so callers
  // must fill the map with names made by blob_file_name.
  for (const auto& [name, entry] : manifest.blobs) {
    w.key(name);
    write_blob_entry(w, entry);
  }
  w.end_object();
  w.key("snapshots").begin_array();
  for (const SnapshotEntry& entry : manifest.snapshots) write_snapshot_entry(w, entry);
  w.end_array();
  // These three are left out when unset and not written as null, although HexTextRead would accept
  // null too.
  if (manifest.key_id) w.key("key_id").string(*manifest.key_id);
  if (manifest.archive_id) w.key("archive_id").string(*manifest.archive_id);
  if (manifest.seal) w.key("seal").string(*manifest.seal);
  w.end_object();
  return w.take();
}

Result<Manifest, Error> read_manifest_file(const fs::path& destination) {
  fs::path path = destination / "manifest.json";
  auto bytes = base::read_file(path);
  if (!bytes.ok()) {
    // A destination without a manifest gives empty lists, ready for a first snapshot. The caller
    // cannot tell this from a manifest that lists nothing.
    if (bytes.error().not_found()) return Manifest{};
    return make_err(Error{"failed to read " + path.string() + ": " + bytes.error().message()});
  }
  auto manifest = read_manifest_json(*bytes);
  if (!manifest.ok()) {
    // An empty manifest in place of this error would let the next write replace the record of
    // blobs already stored there.
    return make_err(Error{path.string() + " exists but doesn't parse as a valid manifest: " +
                          manifest.error().to_string() +
                          "; this destination may be corrupted; do not attempt a snapshot or restore against it "
                          "until this is resolved"});
  }
  return std::move(manifest).value();
}

Status<Error> write_manifest_file(const fs::path& destination, const Manifest& manifest) {
  fs::path path = destination / "manifest.json";
  // The given manifest replaces the one on disk whole, with no merging, so callers must start from
  // what read_manifest_file returned or lose the other entries.
  auto written = base::write_file_atomic(path, write_manifest_json(manifest));
  if (!written.ok()) return make_err(Error{"failed to write " + path.string() + ": " + written.error().message()});
  return {};
}

}  // namespace tq::state

namespace tq::records::json {
// These connect the types with their tables. Nested reads depend on them as well: BlobMapRead asks
// for JsonRead<BlobEntry> for its values.
TQ_JSON_READ_RECORD(state::BlobEntry, state::blob_entry_record)
TQ_JSON_READ_RECORD(state::SnapshotEntry, state::snapshot_entry_record)
TQ_JSON_READ_RECORD(state::Manifest, state::manifest_record)
}  // namespace tq::records::json
