#include "state/relay_grants.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "state/private_file.h"

namespace tq::state {

std::optional<std::filesystem::path> relay_grant_write_file(const std::filesystem::path& store_folder,
                                                            std::string_view grant_id) {
  if (grant_id.empty() || grant_id.size() > kRelayGrantIdMaxBytes) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  name.reserve(grant_id.size() * 2 + 6);
  for (unsigned char c : grant_id) {
    name.push_back(kHex[c >> 4]);
    name.push_back(kHex[c & 0xF]);
  }
  name += ".write";
  return store_folder / kRelayGrantsFolder / name;
}

bool relay_grant_may_write(const std::filesystem::path& store_folder, std::string_view grant_id) {
  const auto file = relay_grant_write_file(store_folder, grant_id);
  if (!file) return false;
  struct stat st {};
  if (::lstat(file->c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode);
}

Status<base::FileError> allow_relay_grant_writing(const std::filesystem::path& store_folder, std::string_view grant_id,
                                                  bool allowed) {
  const auto file = relay_grant_write_file(store_folder, grant_id);
  if (!file) {
    return make_err(base::FileError{base::FileError::Kind::kOther, EINVAL,
                                    (store_folder / kRelayGrantsFolder).string()});
  }
  if (allowed) return write_private_file(*file, std::string(grant_id) + "\n");
  if (::unlink(file->c_str()) != 0 && errno != ENOENT) return make_err(base::FileError::from_errno(errno, file->string()));
  base::fsync_dir(file->parent_path());
  return {};
}

}  // namespace tq::state
