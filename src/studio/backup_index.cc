/*
 * Derives from a vault key, the account and a project id the prefix a backup is stored under, and
 * keeps a sealed index entry for each such prefix. Because the prefix depends on the key, finding
 * a project means trying several keys, as resolve_project_prefix and delete_project_backup do, or
 * scanning the index and opening its entries. Writers read the stored entry first and merge into
 * it before sealing. No state is kept between calls, and a failed store call ends the call with
 * that error.
 */
#include "studio/backup_index.h"

#include <algorithm>
#include <map>

#include "account/labels.h"
#include "crypto/bytes.h"
#include "crypto/hkdf.h"
#include "studio/backup_objects.h"
#include "studio/backup_runs.h"
#include "studio/file_digests.h"
#include "studio/project_names.h"
#include "studio/project_paths.h"
#include "studio/sealed_records.h"

namespace tq::studio {
namespace {

// Code below cuts the keyed name out of an object name by this length alone, so it has to agree
// with what prefix_index_name puts in front: "studio/_index/ab12" gives "ab12".
constexpr std::string_view kIndexNamePrefix = "studio/_index/";
constexpr std::string_view kNotFullyDeleted =
    "The backup could not be fully deleted. Nothing else was changed. Try again.";

bool is_index_name(std::string_view name) { return name.size() > kIndexNamePrefix.size() && name.starts_with(kIndexNamePrefix); }

std::vector<const account::VaultKey*> newest_first(std::span<const account::VaultKey> keys) {
  std::vector<const account::VaultKey*> out;
  for (const auto& key : keys) out.push_back(&key);
  // Of equal versions the later one in the list counts first.
  std::reverse(out.begin(), out.end());
  // Only a stable sort keeps the reversed order among equal versions: 2, 3 and 2 come out as 3,
  // the last 2, then the first 2. The pointers refer into the caller's list, which must outlive
  // the result.
  std::stable_sort(out.begin(), out.end(), [](const auto* a, const auto* b) { return a->version > b->version; });
  return out;
}

// Takes exactly twelve decimal digits and the ending: "000000000042.manifest" gives 42, while a
// shorter number or a sign is refused. Twelve digits cannot overflow uint64_t. On false, number
// may hold a partly read value.
bool snapshot_remainder(std::string_view rest, uint64_t& number) {
  constexpr std::string_view kEnd = ".manifest";
  if (rest.size() != 12 + kEnd.size() || !rest.ends_with(kEnd)) return false;
  number = 0;
  for (const char c : rest.substr(0, 12)) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

}  // namespace

std::string project_keyed_name(const account::VaultKey& key, std::string_view account_id,
                               std::string_view project_id) {
  // The vault key is first turned into a name key with the account id as input, so one project id
  // gets unrelated names in two accounts or under two different keys. Changing the label, the
  // inputs or the cut to 16 bytes would leave stored backups under names that are no longer
  // computed.
  const crypto::Secret32 name_key =
      account::hkdf_derive(key.key, nullptr, account::kStudioProjectNameLabel, {crypto::bytes_of(account_id)});
  const crypto::Secret32 mac = crypto::hmac_sha256(name_key.view(), crypto::bytes_of(project_id));
  return crypto::to_hex(mac.view().first(16));
}

std::string project_backup_prefix(const account::VaultKey& key, std::string_view account_id,
                                  std::string_view project_id) {
  return "studio/" + project_keyed_name(key, account_id, project_id) + "/";
}

const account::VaultKey* newest_vault_key(std::span<const account::VaultKey> keys) {
  const account::VaultKey* newest = nullptr;
  for (const auto& key : keys) {
    // With >= a later key of the same version wins, the same one newest_first puts in front. An
    // empty list leaves null, which callers have to check.
    if (newest == nullptr || key.version >= newest->version) newest = &key;
  }
  return newest;
}

// Snapshots under any key outrank an index entry, and with neither the newest key is taken. With
// keys 3 and 2 and snapshots only under 2, the answer is version 2, so the existing snapshots are
// found again.
Result<ResolvedPrefix, std::string> resolve_project_prefix(const BackupStore& store,
                                                           std::span<const account::VaultKey> keys,
                                                           std::string_view account_id, std::string_view project_id,
                                                           const BackupState& state) {
  // A recorded version is binding: without its key the call fails, since another key would point
  // at a different prefix.
  if (state.prefix_version != 0) {
    for (const auto& key : keys) {
      if (key.version == state.prefix_version) {
        return ResolvedPrefix{project_backup_prefix(key, account_id, project_id), key.version};
      }
    }
    return make_err("This backup was made with a key this computer does not have (version " +
                    std::to_string(state.prefix_version) +
                    "). Sign in again from the TavelQuorn tray icon, then try again.");
  }
  if (keys.empty()) return make_err(std::string(kCannotOpenBackupsYet));
  const auto ordered = newest_first(keys);
  for (const auto* key : ordered) {
    const std::string prefix = project_backup_prefix(*key, account_id, project_id);
    auto listed = store.list(prefix + "snapshots/");
    // Treating a failed listing as empty would let another key win over snapshots that do exist.
    if (!listed.ok()) return make_err(std::move(listed).error());
    if (!listed->empty()) return ResolvedPrefix{prefix, key->version};
  }
  // This is a second pass and not a check inside the first loop, because an index entry under the
  // newest key must not hide snapshots under an older one.
  for (const auto* key : ordered) {
    const std::string prefix = project_backup_prefix(*key, account_id, project_id);
    auto got = store.get(prefix_index_name(prefix), kIndexReadLimit);
    if (!got.ok()) return make_err(std::move(got).error());
    if (got->has_value()) return ResolvedPrefix{prefix, key->version};
  }
  return ResolvedPrefix{project_backup_prefix(*ordered.front(), account_id, project_id), ordered.front()->version};
}

// Zero stands for no snapshot, which find_unjoined_backup relies on. Names that do not fit the
// manifest pattern are passed over, and the listing may come in any order.
Result<uint64_t, std::string> latest_snapshot_number(const BackupStore& store, std::string_view prefix) {
  const std::string under = std::string(prefix) + "snapshots/";
  auto listed = store.list(under);
  if (!listed.ok()) return make_err(std::move(listed).error());
  uint64_t latest = 0;
  for (const std::string& name : *listed) {
    uint64_t number = 0;
    if (name.starts_with(under) && snapshot_remainder(std::string_view(name).substr(under.size()), number)) {
      latest = std::max(latest, number);
    }
  }
  return latest;
}

// The project id is known only after opening, so the name is computed from it with each key in
// turn and compared. The key that gives the name need not be the one that opened the entry.
Result<IndexEntry, std::string> open_named_index_entry(std::span<const account::VaultKey> keys,
                                                       std::string_view account_id, std::string_view keyed_name,
                                                       crypto::ByteView sealed) {
  auto entry = open_index_entry(keys, account_id, keyed_name, sealed);
  if (!entry.ok()) return entry;
  // An entry copied under another project's name would make that project
  // list, restore or trash as this one.
  for (const auto& key : keys) {
    if (project_keyed_name(key, account_id, entry->project_id) == keyed_name) return entry;
  }
  return make_err(std::string("an index entry is not stored under its project's name"));
}

// A failed store call fails the whole load, while an entry that cannot be opened or sits under a
// wrong name is only counted, so one bad object does not hide the other projects.
Result<BackupIndex, std::string> load_backup_index(const BackupStore& store, std::span<const account::VaultKey> keys,
                                                   std::string_view account_id) {
  auto listed = store.list(kIndexNamePrefix);
  if (!listed.ok()) return make_err(std::move(listed).error());
  std::map<std::string, IndexEntry> by_id;
  BackupIndex out;
  for (const std::string& name : *listed) {
    if (!is_index_name(name)) continue;
    auto got = store.get(name, kIndexReadLimit);
    if (!got.ok()) return make_err(std::move(got).error());
    if (!got->has_value()) continue;
    auto entry = open_named_index_entry(keys, account_id, std::string_view(name).substr(kIndexNamePrefix.size()), **got);
    if (!entry.ok()) {
      ++out.unreadable;
      continue;
    }
    // One project can have entries under the names of several keys. They share an id, and the one
    // listed last replaces the others.
    by_id[entry->project_id] = std::move(entry).value();
  }
  for (auto& [id, entry] : by_id) out.entries.push_back(std::move(entry));
  return out;
}

// Merges the local record with the stored entry: the trash marks and the higher version numbers
// survive. With the record at synced version 4 and the entry at 6, 6 is written, while name, slug
// and kind come from this call.
Status<std::string> write_index_entry(const BackupStore& store, const account::VaultKey& key,
                                      std::string_view account_id, std::string_view prefix, const Meta& record,
                                      std::string_view kind) {
  const std::string name = prefix_index_name(prefix);
  const std::string_view keyed_name = std::string_view(name).substr(kIndexNamePrefix.size());
  // A failed read stops the write, because the stored trash marks would otherwise be lost.
  auto got = store.get(name, kIndexReadLimit);
  if (!got.ok()) return make_err(std::move(got).error());
  IndexEntry entry;
  entry.synced_version = record.synced_version;
  entry.published_version = record.published_version;
  if (got->has_value()) {
    auto old = open_index_entry(std::span<const account::VaultKey>(&key, 1), account_id, keyed_name, **got);
    if (old.ok()) {
      entry.trashed = old->trashed;
      entry.trash_changed = old->trash_changed;
      // A computer that has not heard of the latest build or publish yet
      // does not take them back out of the index.
      entry.synced_version = std::max(entry.synced_version, old->synced_version);
      if (old->published_version && (!entry.published_version || *old->published_version > *entry.published_version)) {
        entry.published_version = old->published_version;
      }
    }
  }
  entry.project_id = record.id;
  entry.name = record.name;
  entry.slug = record.slug;
  entry.kind = std::string(kind);
  auto sealed = seal_index_entry(key, account_id, keyed_name, entry);
  if (!sealed.ok()) return make_err(std::move(sealed).error());
  auto put = put_with_retry(store, name, *sealed);
  if (!put.ok()) return make_err(std::move(put).error());
  return {};
}

Status<std::string> ensure_index_entry(const BackupStore& store, const account::VaultKey& key,
                                       std::string_view account_id, std::string_view prefix, const Meta& record) {
  const std::string name = prefix_index_name(prefix);
  auto got = store.get(name, kIndexReadLimit);
  if (!got.ok()) return make_err(std::move(got).error());
  if (!got->has_value()) {
    return write_index_entry(store, key, account_id, prefix, record, record.kind.empty() ? "site" : record.kind);
  }
  // A publish (or a build) changes no file the snapshot holds, only the
  // project record: the index entry is where the other computers read it.
  const std::string_view keyed_name = std::string_view(name).substr(kIndexNamePrefix.size());
  auto old = open_index_entry(std::span<const account::VaultKey>(&key, 1), account_id, keyed_name, **got);
  if (!old.ok()) return {};
  // A first publish counts as newer than none: with synced version 5 on both sides, published
  // version 3 here and none in the entry, the entry is written again. Equal numbers save the
  // write.
  const bool newer_publish =
      record.published_version && (!old->published_version || *record.published_version > *old->published_version);
  if (!newer_publish && record.synced_version <= old->synced_version) return {};
  return write_index_entry(store, key, account_id, prefix, record, old->kind);
}

// Works from the store to the disk, the reverse of ensure_index_entry. A missing or unopened
// entry, a folder without a record and an equal or older publish all end in success with nothing
// written.
Status<std::string> adopt_index_publish(const BackupStore& store, const account::VaultKey& key,
                                        std::string_view account_id, std::string_view prefix,
                                        const std::filesystem::path& project) {
  const std::string name = prefix_index_name(prefix);
  auto got = store.get(name, kIndexReadLimit);
  if (!got.ok()) return make_err(std::move(got).error());
  if (!got->has_value()) return {};
  const std::string_view keyed_name = std::string_view(name).substr(kIndexNamePrefix.size());
  auto entry = open_index_entry(std::span<const account::VaultKey>(&key, 1), account_id, keyed_name, **got);
  if (!entry.ok() || !entry->published_version) return {};
  // Read again just before the write: a publish here since the pass began
  // is not undone.
  std::optional<Meta> meta = read_project_meta(project);
  if (!meta || meta->id != entry->project_id) return {};
  if (meta->published_version && *meta->published_version >= *entry->published_version) return {};
  // Just the published version is taken over; name, slug and synced version stay as this disk has
  // them.
  meta->published_version = entry->published_version;
  return write_project_meta(project, *meta);
}

// Scans the index instead of computing a name, since the entry may be stored under any key's name.
// True means an entry was written; false means that none was found for the project or that both
// marks already had these values.
Result<bool, std::string> set_index_trash_marks(const BackupStore& store, std::span<const account::VaultKey> keys,
                                                std::string_view account_id, std::string_view project_id,
                                                int64_t trashed, int64_t trash_changed) {
  auto listed = store.list(kIndexNamePrefix);
  if (!listed.ok()) return make_err(std::move(listed).error());
  for (const std::string& name : *listed) {
    if (!is_index_name(name)) continue;
    auto got = store.get(name, kIndexReadLimit);
    if (!got.ok()) return make_err(std::move(got).error());
    if (!got->has_value()) continue;
    const std::string_view keyed_name = std::string_view(name).substr(kIndexNamePrefix.size());
    auto entry = open_named_index_entry(keys, account_id, keyed_name, **got);
    if (!entry.ok() || entry->project_id != project_id) continue;
    if (entry->trashed == trashed && entry->trash_changed == trash_changed) return false;
    entry->trashed = trashed;
    entry->trash_changed = trash_changed;
    const account::VaultKey* newest = newest_vault_key(keys);
    if (newest == nullptr) return make_err(std::string(kCannotOpenBackupsYet));
    auto sealed = seal_index_entry(*newest, account_id, keyed_name, *entry);
    if (!sealed.ok()) return make_err(std::move(sealed).error());
    auto put = put_with_retry(store, name, *sealed);
    if (!put.ok()) return make_err(std::move(put).error());
    return true;
  }
  return false;
}

// A record that has an id keeps it. One that was synced and has a slug but no id is matched to the
// index by slug, and the rest goes to project_id_or_new.
Result<std::string, std::string> ensure_project_id(const BackupStore& store, std::span<const account::VaultKey> keys,
                                                   std::string_view account_id, const std::filesystem::path& project) {
  auto record = read_project_meta(project);
  if (!record) return make_err(std::string("This folder is not a Studio project."));
  if (!record->id.empty()) return record->id;
  if (record->synced_version != 0 && !record->slug.empty()) {
    auto index = load_backup_index(store, keys, account_id);
    if (!index.ok()) return make_err(std::move(index).error());
    std::vector<std::string> candidates;
    for (const IndexEntry& entry : index->entries) {
      if (entry.slug == record->slug) candidates.push_back(entry.project_id);
    }
    const std::string derived = legacy_project_id(account_id, record->slug);
    std::string id;
    // The derived id serves when the index has no such slug and settles a tie when it is among the
    // candidates. If three entries share the slug and none has the derived id, the call fails with
    // the count 3 and the record stays unwritten, because a guess could join this folder to
    // another project's backup.
    if (candidates.empty()) {
      id = derived;
    } else if (candidates.size() == 1) {
      id = candidates.front();
    } else if (std::find(candidates.begin(), candidates.end(), derived) != candidates.end()) {
      id = derived;
    } else {
      return make_err("Your account has " + std::to_string(candidates.size()) + " backups of a project called " +
                      record->slug + ". Open the Trash on a computer that has them and delete the extra ones.");
    }
    record->id = id;
    // The id is given out only once it is on disk, so a later call takes the early return above
    // with the same id.
    if (auto written = write_project_meta(project, *record); !written.ok()) return make_err(written.error());
    return id;
  }
  return project_id_or_new(project);
}

// Gives the latest snapshot number when a folder with files has never synced with a backup that
// already exists. No value comes back when the local state shows an earlier sync, the backup has
// no snapshot or the folder has no files to back up.
Result<std::optional<uint64_t>, std::string> find_unjoined_backup(const BackupStore& store,
                                                                  std::span<const account::VaultKey> keys,
                                                                  std::string_view account_id,
                                                                  const std::filesystem::path& project,
                                                                  std::string_view project_id) {
  auto state = read_backup_state(project);
  if (!state.ok()) return make_err(std::move(state).error());
  if (state->seen != 0 || state->last != 0 || !state->base.empty()) return std::optional<uint64_t>();
  auto prefix = resolve_project_prefix(store, keys, account_id, project_id, *state);
  if (!prefix.ok()) return make_err(std::move(prefix).error());
  auto latest = latest_snapshot_number(store, prefix->prefix);
  if (!latest.ok()) return make_err(std::move(latest).error());
  if (*latest == 0) return std::optional<uint64_t>();
  auto files = backup_file_list(project);
  if (!files.ok()) return make_err(std::move(files).error());
  if (files->files.empty()) return std::optional<uint64_t>();
  return std::optional<uint64_t>(*latest);
}

nlohmann::ordered_json page_backup_records(const std::vector<IndexEntry>& entries,
                                           const std::set<std::string>& ids_on_this_computer) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const IndexEntry& entry : entries) {
    // Each inner pair starts with a string, which is why nlohmann reads the list as an object; one
    // element of another shape would turn the whole record into an array.
    out.push_back(nlohmann::ordered_json{
        {"id", entry.project_id},
        {"name", entry.name},
        {"slug", entry.slug},
        {"hasSite", entry.synced_version != 0 || entry.published_version.has_value()},
        {"kind", entry.kind},
        {"onThisComputer", ids_on_this_computer.contains(entry.project_id)},
        {"trashed", entry.trashed},
        {"trashChanged", entry.trash_changed}});
  }
  return out;
}

// Lists the objects under every key's prefix, removes them in groups, then removes what is left of
// the index entries. Asking for the entry last means that a failure while removing objects can
// leave the project listed, so the deletion can be repeated.
Result<size_t, std::string> delete_project_backup(const BackupStore& store, std::span<const account::VaultKey> keys,
                                                  std::string_view account_id, std::string_view project_id,
                                                  const std::optional<std::filesystem::path>& project) {
  if (!is_project_id(project_id)) return make_err(std::string("That is not a backup id."));
  std::vector<std::pair<std::string, std::vector<std::string>>> prefixes;
  uint64_t total = 0;
  for (const auto& key : keys) {
    std::string prefix = project_backup_prefix(key, account_id, project_id);
    auto names = list_project_backup_objects(store, prefix);
    // All listings come before the first removal, so a store that cannot be listed fails the call
    // with everything still in place, and the progress total is known from the start.
    if (!names.ok()) return make_err(std::move(names).error());
    total += names->size();
    prefixes.emplace_back(std::move(prefix), std::move(names).value());
  }
  uint64_t done = 0;
  if (project) record_backup_progress(*project, 0, total);
  size_t removed = 0;
  for (auto& [prefix, names] : prefixes) {
    const std::string index = prefix_index_name(prefix);
    // A store that keeps a project's backup as one stream deletes its index
    // entry together with the snapshots and blocks: an entry that was there
    // before and is gone after was removed by this call all the same.
    bool index_before = false;
    if (!names.empty()) {
      auto before = store.get(index, kIndexReadLimit);
      if (!before.ok()) return make_err(std::move(before).error());
      index_before = before->has_value();
    }
    int rounds = 0;
    // Listing again is what shows that the objects are gone, not the answer from remove. An
    // unchanged list ends the call as failed; a changing one gets up to 200 rounds, each in groups
    // of at most 100 names.
    while (!names.empty()) {
      if (++rounds == 201) return make_err(std::string(kNotFullyDeleted));
      for (size_t at = 0; at < names.size(); at += 100) {
        const size_t end = std::min(names.size(), at + 100);
        const std::vector<std::string> group(names.begin() + static_cast<std::ptrdiff_t>(at),
                                             names.begin() + static_cast<std::ptrdiff_t>(end));
        if (auto deleted = store.remove(group); !deleted.ok()) return make_err(deleted.error());
        done += group.size();
        // Names that turn up again are counted a second time, so the total is raised to keep done
        // from passing it: 150 names of which 10 come back end at 160 of 160.
        total = std::max(total, done);
        if (project) record_backup_progress(*project, done, total);
      }
      auto again = list_project_backup_objects(store, prefix);
      if (!again.ok()) return make_err(std::move(again).error());
      if (*again == names) return make_err(std::string(kNotFullyDeleted));
      names = std::move(again).value();
    }
    // Each prefix adds at most one to the result, for an entry deleted here or gone with its
    // objects. A prefix that had no entry adds nothing.
    auto got = store.get(index, kIndexReadLimit);
    if (!got.ok()) return make_err(std::move(got).error());
    if (got->has_value()) {
      if (auto deleted = store.remove({index}); !deleted.ok()) return make_err(deleted.error());
    } else if (!index_before) {
      continue;
    }
    ++removed;
  }
  return removed;
}

}  // namespace tq::studio
