// Key-store entries kept as credentials of a credential manager: each entry
// is one credential under the program's one service name, its user the key
// store's folder tag (so the entries of two account folders stay apart), a
// colon and the entry name, and its secret text the entry's bytes in
// base64url without padding. This platform has no credential manager; its
// stand-in is the key store's file form, one owner-only file per credential
// in a folder, named from the credential's service and user. The layer keeps
// no state and retries nothing; caching belongs to the key store. Touches
// only the stand-in's folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "account/keystore.h"
#include "base/result.h"
#include "crypto/secret.h"

namespace tq::account {

inline constexpr std::string_view kCredentialService = "TavelQuorn";

// The first 12 characters of the lower-case hex SHA-256 of the folder's path.
std::string credential_folder_tag(const std::filesystem::path& account_folder);

struct CredentialEntry {
  std::string service;
  std::string user;  // folder tag, ":", entry name
};

// "the credential of <entry> can't be addressed" for an empty tag or name,
// or one holding a colon in the tag, a line break or a NUL.
Result<CredentialEntry, std::string> credential_entry(std::string_view folder_tag, std::string_view entry_name);

// The credential manager's side: addressed by service and user, absence told
// apart from every other failure (a text).
class CredentialManager {
 public:
  virtual ~CredentialManager() = default;
  virtual Result<std::optional<crypto::SecretBytes>, std::string> read(const CredentialEntry& entry) = 0;
  virtual Status<std::string> write(const CredentialEntry& entry, crypto::ByteView secret_text) = 0;
  // Deleting a credential that does not exist succeeds.
  virtual Status<std::string> remove(const CredentialEntry& entry) = 0;
};

// The stand-in over a folder of the key store's file form.
class FileCredentialManager final : public CredentialManager {
 public:
  explicit FileCredentialManager(std::filesystem::path dir) : files_(std::move(dir)) {}
  Result<std::optional<crypto::SecretBytes>, std::string> read(const CredentialEntry& entry) override;
  Status<std::string> write(const CredentialEntry& entry, crypto::ByteView secret_text) override;
  Status<std::string> remove(const CredentialEntry& entry) override;

 private:
  FileKeystore files_;
};

// None when no such credential exists; "<entry> is not valid base64url" for
// a secret text that does not decode (trailing "=" are dropped first).
Result<std::optional<crypto::SecretBytes>, std::string> credential_get(CredentialManager& manager,
                                                                       std::string_view folder_tag,
                                                                       std::string_view entry_name);
Status<std::string> credential_set(CredentialManager& manager, std::string_view folder_tag,
                                   std::string_view entry_name, crypto::ByteView bytes);
Status<std::string> credential_delete(CredentialManager& manager, std::string_view folder_tag,
                                      std::string_view entry_name);

}  // namespace tq::account
