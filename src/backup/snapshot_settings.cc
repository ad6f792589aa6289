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
  Bytes out;
  for (const SettingsFile& file : files) {
    out.insert(out.end(), file.name.begin(), file.name.end());
    out.push_back(0);
    const uint64_t length = file.bytes.size();
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(length >> (8 * i)));
    out.insert(out.end(), file.bytes.begin(), file.bytes.end());
  }
  return out;
}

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
    if (length > in.size() - at) return std::nullopt;
    file.bytes.assign(in.begin() + static_cast<ptrdiff_t>(at), in.begin() + static_cast<ptrdiff_t>(at + length));
    at += static_cast<size_t>(length);
    files.push_back(std::move(file));
  }
  return files;
}

bool is_carried(std::string_view name) {
  return std::any_of(std::begin(kCarriedSettingsFiles), std::end(kCarriedSettingsFiles),
                     [&](const StoreFolderFile& carried) { return carried.name == name; });
}

}  // namespace

EngineResult<std::vector<SettingsFile>> read_settings_files(const std::filesystem::path& dir,
                                                            store::FileSystem& fsys) {
  std::vector<SettingsFile> files;
  for (const StoreFolderFile& carried : kCarriedSettingsFiles) {
    const std::filesystem::path path = dir / carried.name;
    auto info = fsys.stat(path);
    if (!info.ok()) return make_err(EngineError::from_io(info.error()));
    if (!info->exists) continue;
    if (info->is_directory || info->size > kMaxSettingsBytes) {
      return make_err(EngineError::backup(path.string() + " is not a settings file TavelQuorn wrote (" +
                                          (info->is_directory ? std::string("a folder") : "over 16 MiB") +
                                          "); move it aside and take the snapshot again"));
    }
    auto bytes = read_whole_file(path, fsys);
    if (!bytes.ok()) return make_err(EngineError::from_io(bytes.error()));
    files.push_back(SettingsFile{std::string(carried.name), std::move(bytes).value()});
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
  std::erase_if(*files, [](const SettingsFile& file) { return !is_carried(file.name); });
  return std::move(*files);
}

IoStatus write_settings_file(const std::filesystem::path& dir, const SettingsFile& file, store::FileSystem& fsys) {
  return replace_file_durably(dir, file.name, file.bytes, fsys);
}

}  // namespace tq::backup
