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
// A grant's file holds its id and partition ids: far below this.
constexpr size_t kMaxGrantFileBytes = 64 * 1024;

// True when there was a file to remove.
Result<bool, base::FileError> unlink_grant_file(const std::filesystem::path& file) {
  if (::unlink(file.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return make_err(base::FileError::from_errno(errno, file.string()));
}

}  // namespace

std::optional<std::filesystem::path> relay_grant_write_file(const std::filesystem::path& store_folder,
                                                            std::string_view grant_id) {
  if (grant_id.empty() || grant_id.size() > kRelayGrantIdMaxBytes) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  name.reserve(grant_id.size() * 2 + kWriteSuffix.size());
  for (unsigned char c : grant_id) {
    name.push_back(kHex[c >> 4]);
    name.push_back(kHex[c & 0xF]);
  }
  name += kWriteSuffix;
  return store_folder / kRelayGrantsFolder / name;
}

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
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  const auto id = doc.find("grant_id");
  const auto partitions = doc.find("partitions");
  if (id == doc.end() || !id->is_string() || id->get<std::string>() != grant_id) return std::nullopt;
  if (partitions == doc.end() || !partitions->is_array()) return std::nullopt;
  std::vector<std::string> allowed;
  for (const nlohmann::json& p : *partitions) {
    if (!p.is_string()) return std::nullopt;
    allowed.push_back(p.get<std::string>());
  }
  return allowed;
}

Status<base::FileError> allow_relay_grant_writing(const std::filesystem::path& store_folder, std::string_view grant_id,
                                                  const std::vector<std::string>& partitions) {
  const auto file = relay_grant_write_file(store_folder, grant_id);
  if (!file) {
    return make_err(base::FileError{base::FileError::Kind::kOther, EINVAL,
                                    (store_folder / kRelayGrantsFolder).string()});
  }
  nlohmann::json doc = nlohmann::json::object();
  doc["grant_id"] = std::string(grant_id);
  doc["partitions"] = partitions;
  return write_private_file(*file, doc.dump() + "\n");
}

Status<base::FileError> withdraw_relay_grant_writing(const std::filesystem::path& store_folder,
                                                     std::string_view grant_id) {
  const auto file = relay_grant_write_file(store_folder, grant_id);
  if (!file) return {};
  TQ_ASSIGN_OR_RETURN(const bool removed, unlink_grant_file(*file));
  if (removed) base::fsync_dir(file->parent_path());
  return {};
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
    if (!entry.path().filename().string().ends_with(kWriteSuffix)) continue;
    TQ_TRY(unlink_grant_file(entry.path()));
  }
  base::fsync_dir(folder);
  return {};
}

}  // namespace tq::state
