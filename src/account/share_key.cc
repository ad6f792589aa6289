/*
 * Derives the share key from the newest vault key, signs it and uploads it, unless a marker file
 * shows that this was already done. The marker is written only after the service accepted the key,
 * so a failed upload is tried again on the next call. Trouble with the marker itself is not an
 * error, since it costs no more than a repeated upload.
 */
#include "account/share_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "account/device_keys.h"
#include "account/ids.h"
#include "account/member_roster.h"
#include "account/service_call.h"
#include "account/teams_folder.h"
#include "account/vault_keys.h"
#include "crypto/base64url.h"
#include "crypto/sha256.h"

namespace tq::account {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

std::string share_key_marker_name(int32_t version, std::string_view account_id, const PublicKey32& share_pub) {
  return "share-v" + std::to_string(version) + "-" + std::string(account_id) + "-" +
         crypto::sha256_hex(share_pub).substr(0, 16);
}

Status<AccountError> publish_share_key(Account& account) {
  TQ_ASSIGN_OR_RETURN(const DeviceKeys keys, require_device_keys(account));
  TQ_ASSIGN_OR_RETURN(const std::string account_id, account.require_account_id());
  TQ_ASSIGN_OR_RETURN(const VaultKeyMap vault_keys, load_vault_keys(account));
  if (vault_keys.empty()) return {};
  // The map's last entry is taken as the newest: holding versions 1, 2 and 3, the computer
  // publishes for 3.
  const int32_t version = vault_keys.rbegin()->first;
  const Secret32& vault_key = vault_keys.rbegin()->second;
  const PublicKey32 share_pub = share_agree_public(vault_key);
  // An id that is not a ULID never names a file: such an account publishes
  // every time instead.
  const bool markable = is_valid_ulid(account_id);
  const fs::path marker = teams_folder(account.folder) / share_key_marker_name(version, account_id, share_pub);
  struct stat info {};
  // A marker ends the call before anything is signed or sent.
  if (markable && ::stat(marker.c_str(), &info) == 0) return {};

  const crypto::Signature64 signature =
      sign_with_vault_auth(vault_key, share_key_signing_text(account_id, version, share_pub));
  Json body = Json::object();
  body["version"] = version;
  body["share_pub"] = crypto::encode_base64url(share_pub);
  body["signature"] = crypto::encode_base64url(signature);
  TQ_TRY(signed_call(account, keys, "PUT", "/v1/share-keys", &body));
  if (!markable) return {};
  std::error_code ec;
  fs::create_directories(teams_folder(account.folder), ec);
  if (ec) return {};  // the next call publishes again
  // An existing marker is opened without being changed. O_NOFOLLOW makes the open fail if the name
  // is a symbolic link, and a failed open is ignored because the key is already published.
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
  return {};
}

}  // namespace tq::account
