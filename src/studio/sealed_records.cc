/*
 * Turns manifests and index entries into sealed objects and back, and builds the names objects are
 * stored under. Sealing checks the record, writes it as JSON and encrypts it; opening finds the
 * key from the header, decrypts, parses and checks again, since a valid tag proves only that a key
 * holder sealed the bytes. Manifests pass check_snapshot in both directions. What identifies a
 * record goes into its key derivation and associated data, so opening needs the same account and
 * identifying values as sealing.
 */
#include "studio/sealed_records.h"

#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "base/text.h"
#include "studio/blocks.h"
#include "studio/object_keys.h"
#include "studio/project_paths.h"
#include "studio/snapshot_paths.h"

namespace tq::studio {
namespace {

constexpr std::string_view kManifestMagic = "TSM1";
constexpr std::string_view kIndexMagic = "TSI1";

// The size test comes first so that memcmp has its four bytes. Passing it also means the whole
// header is present, which object_key_version and object_salt rely on.
bool has_magic(ByteView sealed, std::string_view magic) {
  return sealed.size() >= kMinObjectBytes && std::memcmp(sealed.data(), magic.data(), 4) == 0;
}

// The written JSON must read back: text that is not UTF-8 would seal into a
// snapshot no computer can open again.
Status<std::string> check_encodable(const std::string& json) {
  if (!base::is_valid_utf8(json)) return make_err(std::string("a backup record holds text that is not UTF-8"));
  return {};
}

}  // namespace

// Checks a whole snapshot and stops at the first problem. The rules on single files run in the
// first loop; the clash between files and folders needs the keys of all files and so waits until
// after it.
Status<std::string> check_snapshot(const Manifest& manifest) {
  if (manifest.files.size() > kMaxSnapshotFiles) return make_err(std::string("a snapshot lists too many files"));
  std::unordered_set<std::string> seen;
  std::vector<std::string> keys;
  keys.reserve(manifest.files.size());
  for (const auto& file : manifest.files) {
    const std::string quoted = base::debug_quoted(file.path);
    if (!is_safe_snapshot_path(file.path)) return make_err("a snapshot has an unsafe path " + quoted);
    // Paths are compared by their folded key, not their spelling, so two spellings with one key
    // count as a collision.
    std::string key = path_fold_key(file.path);
    if (!seen.insert(key).second) return make_err("a snapshot has two paths that collide: " + quoted);
    keys.push_back(std::move(key));
    if (file.size > kMaxSnapshotFileBytes) return make_err(quoted + " is bigger than allowed");
    // The number of blocks must follow from the size, so a list that is one short or one too long
    // is refused here.
    if (file.blocks.size() != block_count_for_size(file.size)) {
      return make_err(quoted + " lists the wrong number of blocks");
    }
    for (const auto& block : file.blocks) {
      if (!is_block_id_text(block)) return make_err(quoted + " has a bad block name or hash");
    }
    // The hash of the whole file is written in the same form as a block id, so one check serves
    // both.
    if (!is_block_id_text(file.sha256)) return make_err(quoted + " has a bad block name or hash");
  }
  // With files "docs" and "docs/a.txt", the second needs "docs" as a folder, so the first is
  // refused. The set is built from all keys beforehand, which makes the order of the files
  // irrelevant.
  const auto folders = fold_folder_set(keys);
  for (const auto& key : keys) {
    if (folders.contains(key)) return make_err(std::string("a snapshot has a file where a folder is needed"));
  }
  return {};
}

Result<Bytes, std::string> seal_manifest(const account::VaultKey& key, std::string_view account_id,
                                         const Manifest& manifest) {
  // The id is part of the key derivation and the associated data, so it is checked before either
  // is built.
  if (!is_project_id(manifest.project_id)) return make_err(std::string("a manifest needs a valid project id"));
  if (auto checked = check_snapshot(manifest); !checked.ok()) return make_err(checked.error());
  const std::string json = manifest_json(manifest);
  if (auto encodable = check_encodable(json); !encodable.ok()) return make_err(encodable.error());
  // The snapshot number is in the associated data, so an object sealed as snapshot 7 does not open
  // when 8 is asked for.
  return seal_object(kManifestMagic, key, manifest_key, account_id, manifest.project_id,
                     manifest_data(manifest.project_id, manifest.snapshot), crypto::bytes_of(json));
}

Result<Manifest, std::string> open_manifest(std::span<const account::VaultKey> keys, std::string_view account_id,
                                            std::string_view project_id, uint64_t snapshot, ByteView sealed) {
  // Eight bytes are what key_for_object reads. The key is looked up before the full length and the
  // magic are checked, so an object with an unknown key version gets the missing-key message even
  // if its magic is wrong.
  if (sealed.size() < 8) return make_err(std::string("not a Studio backup object"));
  const auto key = key_for_object(keys, sealed);
  if (!key.ok()) return make_err(key.error());
  if (!is_project_id(project_id)) return make_err(std::string("a manifest needs a valid project id"));
  // Must come before object_salt, which reads up to byte 23 while only 8 bytes have been checked
  // so far.
  if (!has_magic(sealed, kManifestMagic)) return make_err(std::string("not a Studio backup object"));
  const crypto::Secret32 object_key = manifest_key((*key)->key, object_salt(sealed), account_id, project_id);
  const auto body = open_object(kManifestMagic, object_key, sealed, manifest_data(project_id, snapshot), kMaxManifestBytes);
  if (!body.ok()) return make_err(body.error());
  auto manifest = parse_manifest_json(crypto::text_of(*body));
  if (!manifest) return make_err(std::string("a manifest could not be read"));
  // The JSON carries its own version, id and number, separate from the associated data, and these
  // must also agree with the request.
  if (manifest->v != 1 || manifest->project_id != project_id || manifest->snapshot != snapshot) {
    return make_err(std::string("a manifest is not the one that was asked for"));
  }
  // The manifest may come from another computer that holds the key, so its paths, sizes and block
  // names are checked again before a caller uses them.
  if (auto checked = check_snapshot(*manifest); !checked.ok()) return make_err(checked.error());
  return std::move(*manifest);
}

Result<Bytes, std::string> seal_index_entry(const account::VaultKey& key, std::string_view account_id,
                                            std::string_view keyed_name, const IndexEntry& entry) {
  if (!is_project_id(entry.project_id)) return make_err(std::string("an index entry needs a valid project id"));
  const std::string json = index_entry_json(entry);
  if (auto encodable = check_encodable(json); !encodable.ok()) return make_err(encodable.error());
  // The keyed name serves as both derivation context and associated data, so an entry opens only
  // under the name it was sealed for.
  return seal_object(kIndexMagic, key, index_entry_key, account_id, keyed_name, index_data(keyed_name),
                     crypto::bytes_of(json));
}

Result<IndexEntry, std::string> open_index_entry(std::span<const account::VaultKey> keys,
                                                 std::string_view account_id, std::string_view keyed_name,
                                                 ByteView sealed) {
  // Checked before the key lookup, which makes both header reads below stay within the object.
  // Unlike in open_manifest, an object of another kind is refused here whatever its key version.
  if (!has_magic(sealed, kIndexMagic)) return make_err(std::string("not a Studio backup index entry"));
  const auto key = key_for_object(keys, sealed);
  if (!key.ok()) return make_err(key.error());
  const crypto::Secret32 object_key = index_entry_key((*key)->key, object_salt(sealed), account_id, keyed_name);
  const auto body = open_object(kIndexMagic, object_key, sealed, index_data(keyed_name), kMaxIndexEntryBytes);
  if (!body.ok()) return make_err(body.error());
  auto entry = parse_index_entry_json(crypto::text_of(*body));
  if (!entry) return make_err(std::string("an index entry could not be read"));
  // The same check as before sealing, so a returned entry has an id of 32 lower-case hexadecimal
  // digits.
  if (!is_project_id(entry->project_id)) return make_err(std::string("an index entry has a bad project id"));
  return std::move(*entry);
}

std::string index_object_name(std::string_view keyed_name) { return "studio/_index/" + std::string(keyed_name); }

std::string manifest_object_name(std::string_view keyed_name, uint64_t snapshot) {
  char number[24];
  // Zero padding makes names sort in number order up to 12 digits: snapshot 42 becomes
  // "000000000042". A longer number is not cut, and the 20 digits of the largest uint64_t fit the
  // buffer with the closing NUL.
  std::snprintf(number, sizeof number, "%012llu", static_cast<unsigned long long>(snapshot));
  return "studio/" + std::string(keyed_name) + "/snapshots/" + number + ".manifest";
}

// The name holds no snapshot number, so snapshots of one project that list the same block id share
// one stored object.
std::string block_object_name(std::string_view keyed_name, std::string_view block_id) {
  return "studio/" + std::string(keyed_name) + "/blocks/" + std::string(block_id);
}

}  // namespace tq::studio
