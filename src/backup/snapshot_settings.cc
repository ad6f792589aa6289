/*
 * Carries a store folder's settings files through a snapshot and back. On the way out,
 * read_settings_files collects the listed files and seal_settings_files packs them into one byte
 * string and seals it under the snapshot's id. On the way back, open_settings_files needs the same
 * key and id, unpacks the bytes and drops names that are not on the list, after which
 * write_settings_file puts each file in place. The table kCarriedSettingsFiles steers both
 * directions, through carried_entry_of when opening.
 */
#include "backup/snapshot_settings.h"

#include <algorithm>

#include "backup/durable_file.h"
#include "backup/snapshot_bound.h"

namespace tq::backup {

namespace {

// Settings files are a few kilobytes; a document near this size is none.
constexpr uint64_t kMaxSettingsBytes = uint64_t{16} << 20;

// Each file as its name, a NUL byte, its length as 8 bytes little-endian
// and its bytes.
Bytes encode_files(std::span<const SettingsFile> files) {
  // A file "a.json" of 3 bytes takes 6 + 1 + 8 + 3 = 18 bytes. There is no file count or end mark,
  // so decode_files simply reads until the input runs out.
  Bytes out;
  for (const SettingsFile& file : files) {
    out.insert(out.end(), file.name.begin(), file.name.end());
    out.push_back(0);
    const uint64_t length = file.bytes.size();
    // Lowest byte first, whatever the machine's own byte order: a length of 300 is written as 44,
    // 1 and six zeros.
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(length >> (8 * i)));
    out.insert(out.end(), file.bytes.begin(), file.bytes.end());
  }
  return out;
}

// Reverses encode_files. Empty input gives an empty list, while an entry cut short anywhere
// rejects the whole document, so no partial list is returned.
std::optional<std::vector<SettingsFile>> decode_files(std::span<const uint8_t> in) {
  std::vector<SettingsFile> files;
  size_t at = 0;
  while (at < in.size()) {
    const auto name_end = std::find(in.begin() + static_cast<ptrdiff_t>(at), in.end(), uint8_t{0});
    if (name_end == in.end()) return std::nullopt;
    SettingsFile file;
    file.name.assign(in.begin() + static_cast<ptrdiff_t>(at), name_end);
    at = static_cast<size_t>(name_end - in.begin()) + 1;
    if (in.size() - at < 8) return std::nullopt;
    uint64_t length = 0;
    for (int i = 0; i < 8; ++i) length |= uint64_t{in[at + static_cast<size_t>(i)]} << (8 * i);
    at += 8;
    // Compares with the bytes left instead of adding to `at`, since a huge length could make that
    // sum wrap around. `at` never passes in.size(), so the subtraction cannot wrap either.
    if (length > in.size() - at) return std::nullopt;
    file.bytes.assign(in.begin() + static_cast<ptrdiff_t>(at), in.begin() + static_cast<ptrdiff_t>(at + length));
    at += static_cast<size_t>(length);
    files.push_back(std::move(file));
  }
  return files;
}

// symlink_status looks at the entry itself; plain status would follow the link and report its
// target.
bool is_link(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::symlink;
}

// The file's bytes, refused when it is no regular file or far too large.
EngineResult<Bytes> read_settings_file(const std::filesystem::path& path, store::FileSystem& fsys) {
  auto info = fsys.stat(path);
  if (!info.ok()) return make_err(EngineError::from_io(info.error()));
  // The size is tested before the read, so an oversized file is never loaded. Exactly 16 MiB still
  // passes.
  if (info->is_directory || info->size > kMaxSettingsBytes) {
    return make_err(EngineError::backup(path.string() + " is not a settings file TavelQuorn wrote (" +
                                        (info->is_directory ? std::string("a folder") : "over 16 MiB") +
                                        "); move it aside and take the snapshot again"));
  }
  auto bytes = read_whole_file(path, fsys);
  if (!bytes.ok()) return make_err(EngineError::from_io(bytes.error()));
  return std::move(bytes).value();
}

// The carried files of one folder entry, in name order.
EngineStatus read_folder_files(const std::filesystem::path& dir, const StoreFolderFile& carried,
                               std::vector<SettingsFile>& files, store::FileSystem& fsys) {
  const std::filesystem::path folder = dir / carried.name;
  auto info = fsys.stat(folder);
  if (!info.ok()) return make_err(EngineError::from_io(info.error()));
  // A folder that is absent, is no folder or is a link contributes no files and is not an error.
  if (!info->exists || !info->is_directory || is_link(folder)) return {};
  auto names = fsys.list_dir(folder);
  if (!names.ok()) return make_err(EngineError::from_io(names.error()));
  // Sorted so that the same files give the same document, independent of the order in which
  // list_dir returns them.
  std::sort(names->begin(), names->end());
  for (const std::string& name : *names) {
    if (!carried.folder_file_name(name) || is_link(folder / name)) continue;
    TQ_ASSIGN_OR_RETURN(Bytes bytes, read_settings_file(folder / name, fsys));
    files.push_back(SettingsFile{std::string(carried.name) + "/" + name, std::move(bytes)});
  }
  return {};
}

}  // namespace

// Splits at the first slash and wants the shape the table gives: a plain entry takes no slash, a
// folder entry needs one. So "last_vault_partition" matches, "last_vault_partition/x" does not,
// and a carried folder's bare name does not. The result points into the constant table and needs
// no freeing.
const StoreFolderFile* carried_entry_of(std::string_view file_name) {
  const size_t slash = file_name.find('/');
  const std::string_view head = file_name.substr(0, slash);
  for (const StoreFolderFile& carried : kCarriedSettingsFiles) {
    if (carried.name != head) continue;
    if (!carried.folder_file_name) return slash == std::string_view::npos ? &carried : nullptr;
    if (slash == std::string_view::npos) return nullptr;
    return carried.folder_file_name(file_name.substr(slash + 1)) ? &carried : nullptr;
  }
  return nullptr;
}

EngineResult<std::vector<SettingsFile>> read_settings_files(const std::filesystem::path& dir,
                                                            store::FileSystem& fsys) {
  std::vector<SettingsFile> files;
  for (const StoreFolderFile& carried : kCarriedSettingsFiles) {
    if (carried.folder_file_name) {
      TQ_TRY(read_folder_files(dir, carried, files, fsys));
      continue;
    }
    const std::filesystem::path path = dir / carried.name;
    auto info = fsys.stat(path);
    if (!info.ok()) return make_err(EngineError::from_io(info.error()));
    if (!info->exists) continue;
    TQ_ASSIGN_OR_RETURN(Bytes bytes, read_settings_file(path, fsys));
    files.push_back(SettingsFile{std::string(carried.name), std::move(bytes)});
  }
  return files;
}

EngineResult<std::string> seal_settings_files(const BackupCipherKey& key, std::string_view snapshot_id,
                                              std::span<const SettingsFile> files) {
  return seal_for_snapshot(key, snapshot_id, encode_files(files));
}

EngineResult<std::vector<SettingsFile>> open_settings_files(const BackupCipherKey& key, std::string_view snapshot_id,
                                                            std::string_view base64) {
  TQ_ASSIGN_OR_RETURN(Bytes document, open_for_snapshot(key, snapshot_id, base64, "settings document", kMaxSettingsBytes));
  std::optional<std::vector<SettingsFile>> files = decode_files(document);
  if (!files) {
    return make_err(EngineError::backup("the settings document in snapshot " + std::string(snapshot_id) +
                                        "'s manifest entry does not read as files; the manifest is damaged"));
  }
  // Filters before returning, so that callers only get names with a table entry to pass on to
  // write_settings_file.
  std::erase_if(*files, [](const SettingsFile& file) { return carried_entry_of(file.name) == nullptr; });
  return std::move(*files);
}

// Uses the name as given, so it must be one carried_entry_of accepts. For a carried folder's file,
// parent_path is that folder, and the replacement happens there.
IoStatus write_settings_file(const std::filesystem::path& dir, const SettingsFile& file, store::FileSystem& fsys) {
  const std::filesystem::path path = dir / file.name;
  return replace_file_durably(path.parent_path(), path.filename().string(), file.bytes, fsys);
}

}  // namespace tq::backup
