/*
 * Keeps what each relay grant may do as small files in one folder, with nothing cached in memory,
 * so every question is answered from disk. An id and a suffix become a path in grant_file, and the
 * calls about a single grant build on that. The write file and the disconnected marker are
 * independent: setting or clearing one leaves the other as it was. Faults lean towards refusal on
 * both sides: an unreadable write file means no writing, and a marker that cannot be checked means
 * disconnected.
 */
#include "state/relay_grants.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <span>
#include <system_error>

#include <nlohmann/json.hpp>

#include "state/private_file.h"

namespace tq::state {

namespace {

constexpr std::string_view kWriteSuffix = ".write";
constexpr std::string_view kDisconnectedSuffix = ".off";
// A grant's file holds its id and partition ids: far below this.
constexpr size_t kMaxGrantFileBytes = 64 * 1024;

// True when there was a file to remove.
Result<bool, base::FileError> unlink_grant_file(const std::filesystem::path& file) {
  if (::unlink(file.c_str()) == 0) return true;
  // A missing file is reported as false, not as an error, so taking something back twice succeeds.
  if (errno == ENOENT) return false;
  return make_err(base::FileError::from_errno(errno, file.string()));
}

// The grant's file of that kind; none for an empty or too long id.
std::optional<std::filesystem::path> grant_file(const std::filesystem::path& store_folder, std::string_view grant_id,
                                                std::string_view suffix) {
  // At the limit of 100 bytes the name is 200 hex digits plus at most 6 for the suffix, 206 in
  // all, which fits the usual 255-byte limit on a file name.
  if (grant_id.empty() || grant_id.size() > kRelayGrantIdMaxBytes) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  name.reserve(grant_id.size() * 2 + suffix.size());
  // The bytes must be unsigned: a negative char would give a negative index into kHex. The id "a/"
  // becomes "612f", so a slash or dots in an id never act as part of the path.
  for (unsigned char c : grant_id) {
    name.push_back(kHex[c >> 4]);
    name.push_back(kHex[c & 0xF]);
  }
  name += suffix;
  return store_folder / kRelayGrantsFolder / name;
}

}  // namespace

// Checks the form that grant_file produces. "612f.write" passes; "612.write" has an odd digit
// count, "612F.write" an upper-case digit and ".write" no id, so they fail. A name can end in only
// one of the suffixes, so the first match decides.
bool is_relay_grant_file_name(std::string_view name) {
  for (std::string_view suffix : {kWriteSuffix, kDisconnectedSuffix}) {
    if (!name.ends_with(suffix)) continue;
    const std::string_view hex = name.substr(0, name.size() - suffix.size());
    return !hex.empty() && hex.size() % 2 == 0 && hex.size() <= 2 * kRelayGrantIdMaxBytes &&
           hex.find_first_not_of("0123456789abcdef") == std::string_view::npos;
  }
  return false;
}

namespace {

base::FileError unnameable_grant(const std::filesystem::path& store_folder) {
  return base::FileError{base::FileError::Kind::kOther, EINVAL, (store_folder / kRelayGrantsFolder).string()};
}

// Removes the file when it is there, flushing the folder after a removal.
Status<base::FileError> remove_grant_file(const std::optional<std::filesystem::path>& file) {
  // An id that cannot have a file has nothing to remove, which counts as success. Setting a file
  // for such an id is refused instead.
  if (!file) return {};
  TQ_ASSIGN_OR_RETURN(const bool removed, unlink_grant_file(*file));
  if (removed) base::fsync_dir(file->parent_path());
  return {};
}

// The grant's id as its file holds it.
std::string grant_file_text(std::string_view grant_id, const std::vector<std::string>* partitions) {
  nlohmann::json doc = nlohmann::json::object();
  doc["grant_id"] = std::string(grant_id);
  // A null pointer leaves the key out, as the disconnected marker wants. A pointer to an empty
  // list writes "partitions":[], which means every partition, so the two must not be confused.
  if (partitions) doc["partitions"] = *partitions;
  return doc.dump() + "\n";
}

}  // namespace

std::optional<std::filesystem::path> relay_grant_write_file(const std::filesystem::path& store_folder,
                                                            std::string_view grant_id) {
  return grant_file(store_folder, grant_id, kWriteSuffix);
}

// Callers must test the optional before looking at the list: taking none for an empty list would
// turn a read-only grant into one that may write everywhere.
std::optional<std::vector<std::string>> relay_grant_write_partitions(const std::filesystem::path& store_folder,
                                                                     std::string_view grant_id) {
  const auto file = relay_grant_write_file(store_folder, grant_id);
  if (!file) return std::nullopt;
  std::string text;
  auto read = base::read_file_into(*file, kMaxGrantFileBytes, [&](size_t size) {
    text.resize(size);
    return std::span<uint8_t>(reinterpret_cast<uint8_t*>(text.data()), text.size());
  });
  if (!read.ok()) return std::nullopt;
  // Without exceptions, damaged text yields a discarded value, which the is_object test turns away
  // together with arrays and plain values.
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  const auto id = doc.find("grant_id");
  const auto partitions = doc.find("partitions");
  // The id inside must match the one asked for, so a file copied under another grant's name gives
  // that grant nothing. The type is tested first because get would throw on a non-string.
  if (id == doc.end() || !id->is_string() || id->get<std::string>() != grant_id) return std::nullopt;
  if (partitions == doc.end() || !partitions->is_array()) return std::nullopt;
  std::vector<std::string> allowed;
  for (const nlohmann::json& p : *partitions) {
    // One bad entry refuses the whole list. Skipping it would be dangerous: [5] would become an
    // empty list, which allows every partition.
    if (!p.is_string()) return std::nullopt;
    allowed.push_back(p.get<std::string>());
  }
  return allowed;
}

// The text holds only the partitions given here, so adding one to a grant means passing the full
// list again.
Status<base::FileError> allow_relay_grant_writing(const std::filesystem::path& store_folder, std::string_view grant_id,
                                                  const std::vector<std::string>& partitions) {
  const auto file = relay_grant_write_file(store_folder, grant_id);
  if (!file) return make_err(unnameable_grant(store_folder));
  return write_private_file(*file, grant_file_text(grant_id, &partitions));
}

Status<base::FileError> withdraw_relay_grant_writing(const std::filesystem::path& store_folder,
                                                     std::string_view grant_id) {
  return remove_grant_file(relay_grant_write_file(store_folder, grant_id));
}

Status<base::FileError> withdraw_every_relay_grant(const std::filesystem::path& store_folder) {
  const std::filesystem::path folder = store_folder / kRelayGrantsFolder;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return make_err(base::FileError::from_errno(ec.value(), folder.string()));
  }
  for (const auto& entry : it) {
    // Only write files go; the ".off" markers stay, so disconnected grants remain disconnected.
    if (!entry.path().filename().string().ends_with(kWriteSuffix)) continue;
    TQ_TRY(unlink_grant_file(entry.path()));
  }
  base::fsync_dir(folder);
  return {};
}

Status<base::FileError> mark_relay_grant_disconnected(const std::filesystem::path& store_folder,
                                                      std::string_view grant_id) {
  const auto file = grant_file(store_folder, grant_id, kDisconnectedSuffix);
  if (!file) return make_err(unnameable_grant(store_folder));
  return write_private_file(*file, grant_file_text(grant_id, nullptr));
}

bool relay_grant_disconnected(const std::filesystem::path& store_folder, std::string_view grant_id) {
  const auto file = grant_file(store_folder, grant_id, kDisconnectedSuffix);
  if (!file) return false;
  std::error_code ec;
  // symlink_status looks at the link itself, so even a link to nothing counts as a marker.
  const std::filesystem::file_status status = std::filesystem::symlink_status(*file, ec);
  // Only these two errors prove that no marker is there. Any other, such as a denied permission,
  // answers true.
  if (ec) return ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory;
  return std::filesystem::exists(status);
}

// Writing is not decided here: if the grant's write file is still there, it applies again as it
// stands.
Status<base::FileError> clear_relay_grant_disconnected(const std::filesystem::path& store_folder,
                                                       std::string_view grant_id) {
  return remove_grant_file(grant_file(store_folder, grant_id, kDisconnectedSuffix));
}

}  // namespace tq::state
