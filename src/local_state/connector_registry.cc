/*
 * Keeps a store's connectors in one JSON file and makes each change to it as a locked load, edit
 * and save. The setters and upserts supply only the edit; locked_update runs it on a freshly
 * loaded list and writes the file when the edit returns true. The caller's `registry` is purely an
 * output: its old content is not consulted, and it stays as it was when the update fails. Loading
 * and saving take no lock themselves. The remaining functions answer questions about entries
 * without changing them.
 */
#include "local_state/connector_registry.h"

#include <algorithm>
#include <iterator>
#include <system_error>

#include "base/text.h"
#include "local_state/daemon_log.h"
#include "local_state/well_known_paths.h"
#include "platform/file_lock.h"
#include "state/source_kind_names.h"
#include "store/file_system.h"
#include "store/replaced_file.h"

namespace tq::daemon {
namespace {

constexpr std::string_view kTemporarySuffix = ".tmp";

EngineError io_error(int code, const std::string& context) { return EngineError::io(IoError::from_os(code, context)); }

// A stat that fails counts as no folder.
bool folder_exists(const fs::path& path, store::FileSystem& files) {
  auto info = files.stat(path);
  return info.ok() && info->exists && info->is_directory;
}

// Leftovers of saves that never reached their rename: "connectors.json",
// a dot, anything, ".tmp" (the two dots may be one: "connectors.json.tmp").
bool is_stale_temporary(std::string_view name) {
  const std::string_view base = kConnectorRegistryFile;
  // The length test must come first, since it keeps name[base.size()] in range. The registry file
  // itself is shorter than the least length and so is never taken for a leftover.
  return name.size() >= base.size() + kTemporarySuffix.size() && name.substr(0, base.size()) == base &&
         name[base.size()] == '.' && name.substr(name.size() - kTemporarySuffix.size()) == kTemporarySuffix;
}

// Neither a failed listing nor a failed removal stops the save that follows.
void sweep_stale_temporaries(const fs::path& store_dir, store::FileSystem& files) {
  auto names = files.list_dir(store_dir);
  if (!names.ok()) return;
  for (const std::string& name : *names) {
    if (!is_stale_temporary(name)) continue;
    if (auto removed = files.remove_file(store_dir / name); !removed.ok()) {
      log_line("couldn't remove stale temp file " + (store_dir / name).string() +
               " while saving the connector registry, ignoring: " + removed.error().text());
    }
  }
}

// The lock is a real file lock that every program of the store takes, so
// the registry it guards is the one on the real disk.
template <typename Change>
EngineResult<bool> locked_update(const fs::path& store_dir, ConnectorList& registry, Change change) {
  store::FileSystem& files = store::FileSystem::real();
  // Made private, like every folder of the store.
  if (auto created = files.create_dirs(store_dir); !created.ok()) {
    return make_err(EngineError::io(created.error()));
  }
  // The folder must exist by now because the lock file lies in it. `lock` lives to the end of the
  // function, so load, change and save are one step to the other programs; released earlier, a
  // change made by another between load and save would be overwritten.
  auto lock = platform::lock_file_waiting(store_dir / std::string(kConnectorRegistryLock));
  if (!lock.ok()) {
    return make_err(io_error(lock.error().code, "locking " + (store_dir / std::string(kConnectorRegistryLock)).string()));
  }
  // Starts from the disk and not from the caller's list, which may be out of date; saving that one
  // would undo changes made since by others.
  TQ_ASSIGN_OR_RETURN(ConnectorList entries, load_connector_registry(store_dir, files));
  const bool save = change(entries);
  // A failed save returns here, before `registry` is assigned, so the caller never holds a change
  // that was not saved.
  if (save) TQ_TRY(save_connector_registry(entries, store_dir, files));
  // Handed over even when nothing was saved, so the caller still gets the list as it is on disk.
  registry = std::move(entries);
  return save;
}

// One locked change of the entry with this id; false (nothing saved) when
// the registry has none.
template <typename Set>
EngineResult<bool> change_entry(const fs::path& store_dir, std::string_view connector_id, ConnectorList& registry,
                                Set set) {
  // Only the first entry with the id is changed. The result means that it was found, not that a
  // value differs, so setting the same value again still rewrites the file.
  return locked_update(store_dir, registry, [&](ConnectorList& entries) {
    for (ConnectorEntry& entry : entries) {
      if (entry.connector_id != connector_id) continue;
      set(entry);
      return true;
    }
    return false;
  });
}

// One locked upsert: the entry with this id, or a new one, gets the root in
// its one normal form and what `fill` sets. True when the entry is new.
template <typename Fill>
EngineResult<bool> upsert_entry(const fs::path& store_dir, std::string_view connector_id, const fs::path& root,
                                ConnectorList& registry, Fill fill) {
  // A relative root is resolved against the process's current folder; if that fails it is kept as
  // given. The normal form is made from the text alone: "/a/b/../c" becomes "/a/c" without looking
  // at links on the disk.
  std::error_code ec;
  fs::path absolute = fs::absolute(root, ec);
  if (ec) absolute = root;
  const std::string normal = state::normal_connector_root(absolute.lexically_normal().string());
  // The edit below returns true in either case, because an upsert is saved either way. This flag
  // carries out whether the entry was new.
  bool appended = false;
  TQ_TRY(locked_update(store_dir, registry, [&](ConnectorList& entries) {
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const ConnectorEntry& entry) { return entry.connector_id == connector_id; });
    if (it == entries.end()) {
      ConnectorEntry entry;
      entry.connector_id = std::string(connector_id);
      entries.push_back(std::move(entry));
      // push_back may move the list's storage, which makes the iterator from the search unusable,
      // so it is taken anew from the last element.
      it = std::prev(entries.end());
      appended = true;
    }
    // An existing entry gets the new root as well; the fields that neither this line nor `fill`
    // sets keep their values.
    it->root = normal;
    fill(*it);
    return true;
  }));
  return appended;
}

}  // namespace

EngineResult<ConnectorList> load_connector_registry(const fs::path& store_dir, store::FileSystem& files) {
  const fs::path path = store_dir / std::string(kConnectorRegistryFile);
  auto bytes = store::read_whole_text(path, files);
  if (!bytes.ok()) {
    // No registry file in an existing folder is simply a store without connectors. A missing
    // folder is an error instead, so that a mistyped store path does not pass for an empty store.
    if (bytes.error().is_not_found()) {
      if (folder_exists(store_dir, files)) return ConnectorList{};
      return make_err(
          EngineError::config(store_dir.string() + " does not exist (check the store directory path)"));
    }
    return make_err(EngineError::io(std::move(bytes).error()));
  }
  auto read = state::read_connector_registry_json(bytes.value());
  if (!read.ok())
    return make_err(EngineError::config(path.string() + " is not valid JSON: " + read.error().to_string()));
  ConnectorList entries = std::move(read.value().connectors);
  for (const ConnectorEntry& entry : entries) {
    // An entry with a relative root is reported but stays in the list, so a later save writes it
    // back. Each locked change loads the list too, and therefore reports it again.
    if (root_is_absolute(entry)) continue;
    // There is no command that registers a folder: the tray's menu does.
    log_line("connector " + entry.connector_id + " has a non-absolute root (" + entry.root + ") in " + path.string() +
             "; not walking/watching it until it's added again by its full path: in the tray, Vaults > " +
             entry.connector_id + " > Stop Syncing, then Vaults > Add Vault… (Vaults > Add Source for mail, a "
             "calendar, a chat export or another typed source)");
  }
  return entries;
}

EngineStatus save_connector_registry(const ConnectorList& entries, const fs::path& store_dir,
                                     store::FileSystem& files) {
  // Leftovers are matched by name alone, whatever their age. The caller must therefore hold the
  // registry lock, as locked_update does, or the temporary of a save under way in another program
  // could be removed.
  sweep_stale_temporaries(store_dir, files);
  // The whole text is made before the registry is replaced, so a list that cannot be serialized
  // leaves the file as it was.
  auto text = state::write_connector_registry_json(entries);
  if (!text.ok()) return make_err(EngineError::config("failed to serialize registry: " + text.error().message));
  auto written = store::replace_whole_file_with(store_dir, kConnectorRegistryFile, text.value(), files);
  if (!written.ok()) return make_err(EngineError::io(std::move(written).error()));
  return {};
}

EngineResult<bool> set_connector_partition_id(const fs::path& store_dir, std::string_view connector_id,
                                              const ObjectKey& partition, ConnectorList& registry) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // Two digits for each byte, high half first: 0x3f becomes "3f". partition_key reads this form
  // back.
  for (uint8_t b : partition.bytes) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 0xf]);
  }
  // The pending partition name is not cleared here; only the id is set.
  return change_entry(store_dir, connector_id, registry, [&](ConnectorEntry& entry) { entry.partition_id = hex; });
}

EngineResult<bool> set_connector_pending_partition(const fs::path& store_dir, std::string_view connector_id,
                                                   const std::optional<std::string>& partition_name,
                                                   ConnectorList& registry) {
  // None removes the pending name and an empty string is stored as it is; in both cases the entry
  // keeps its partition id.
  return change_entry(store_dir, connector_id, registry, [&](ConnectorEntry& entry) {
    entry.pending_partition = partition_name;
    // A partition chosen anew rebinds a connector bound before: the next
    // pass binds it by that name and moves its pieces there.
    if (partition_name && !partition_name->empty()) entry.partition_id.reset();
  });
}

EngineResult<bool> upsert_source_connector(const fs::path& store_dir, std::string_view connector_id,
                                           const fs::path& root, std::string_view kind,
                                           const std::string& pending_partition, ConnectorList& registry) {
  // Tested before anything is locked or created, so an unknown kind leaves the disk untouched.
  if (!state::source_kind_names(kind)) {
    return make_err(EngineError::config("unknown source kind " + std::string(kind)));
  }
  // On an entry that exists, an empty partition name still replaces the earlier pending one, but
  // the partition id is kept.
  return upsert_entry(store_dir, connector_id, root, registry, [&](ConnectorEntry& entry) {
    entry.kind = std::string(kind);
    entry.pending_partition = pending_partition;
    // Added again with a partition, it is bound by that name again.
    if (!pending_partition.empty()) entry.partition_id.reset();
  });
}

EngineResult<bool> upsert_vault_connector(const fs::path& store_dir, std::string_view connector_id,
                                          const fs::path& root, ConnectorList& registry) {
  // Nothing more to fill in: an entry already there changes only its root, and keeps its kind if
  // it has one.
  return upsert_entry(store_dir, connector_id, root, registry, [](ConnectorEntry&) {});
}

// The given folders replace the earlier list; they are not added to it.
EngineResult<bool> set_connector_exclude_folders(const fs::path& store_dir, std::string_view connector_id,
                                                 const std::vector<std::string>& folders, ConnectorList& registry) {
  return change_entry(store_dir, connector_id, registry,
                      [&](ConnectorEntry& entry) { entry.exclude_folders = folders; });
}

EngineResult<bool> set_connector_paused(const fs::path& store_dir, std::string_view connector_id, bool paused,
                                        ConnectorList& registry) {
  return change_entry(store_dir, connector_id, registry, [&](ConnectorEntry& entry) { entry.paused = paused; });
}

// Despite the name, the entry with this id is the one removed and the others are kept. True means
// that something was removed; an unknown id saves nothing.
EngineResult<bool> retain_connectors_and_save(const fs::path& store_dir, std::string_view connector_id,
                                              ConnectorList& registry) {
  return locked_update(store_dir, registry, [&](ConnectorList& entries) {
    const size_t before = entries.size();
    // Removes every entry with the id, should the file hold duplicates, where change_entry stops
    // at the first.
    std::erase_if(entries, [&](const ConnectorEntry& e) { return e.connector_id == connector_id; });
    return entries.size() != before;
  });
}

bool root_is_absolute(const ConnectorEntry& entry) { return fs::path(entry.root).is_absolute(); }

// Asks the disk at each call, so the answer can change, for instance when a drive is unmounted. A
// root that is missing or cannot be examined gives false.
bool root_is_walkable(const ConnectorEntry& entry) {
  std::error_code ec;
  const fs::file_status status = fs::status(entry.root, ec);
  if (ec) return false;
  if (fs::is_directory(status)) return true;
  // A single file will do only for a chat export; an entry of another kind, or of none, needs a
  // folder.
  return fs::is_regular_file(status) && entry.kind && state::is_chat_export_kind(*entry.kind);
}

std::optional<ObjectKey> partition_key(const ConnectorEntry& entry) {
  // 32 hex digits stand for 16 bytes. Another length gives none, just like an entry without an id.
  if (!entry.partition_id || entry.partition_id->size() != 32) return std::nullopt;
  ObjectKey key;
  for (size_t i = 0; i < 32; ++i) {
    const char c = (*entry.partition_id)[i];
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    // One character that is no hex digit voids the whole id. Upper-case digits are accepted,
    // although set_connector_partition_id writes lower-case ones.
    if (v < 0) return std::nullopt;
    // i / 2 sends two digits to each byte. For "3f" the first leaves 3 in the low half; the second
    // shifts it up to 0x30 and adds 0xf, giving 0x3f.
    key.bytes[i / 2] = static_cast<uint8_t>((key.bytes[i / 2] << 4) | v);
  }
  return key;
}

ConnectorWalkSettings walk_settings_for(const ConnectorList& registry, const ConnectorEntry& entry) {
  ConnectorWalkSettings settings{entry.exclude_folders, entry.include_folders, entry.kind_options, {}, entry.kind};
  // Nested roots are collected only for an entry without a kind; one with a kind returns with that
  // list empty.
  if (entry.kind) return settings;
  const fs::path root(entry.root);
  for (const ConnectorEntry& other : registry) {
    // Only connectors with a kind count as nested, so a plain vault inside another one is not
    // listed.
    if (!other.kind || other.connector_id == entry.connector_id) continue;
    const fs::path other_root(other.root);
    // With a vault at /notes and a mail source at /notes/mail, the vault's settings list
    // /notes/mail. A source with the very same root is left out, since listing it would name the
    // vault's whole folder.
    if (other_root != root && path_within(other_root, root)) settings.nested_connector_roots.push_back(other_root);
  }
  return settings;
}

}  // namespace tq::daemon
