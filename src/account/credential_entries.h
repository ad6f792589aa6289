// Key-store entries kept as credentials of a credential manager: each entry
// is one credential under the program's one service name, its user the key
// store's folder tag (so the entries of two account folders stay apart), a
// colon and the entry name, and its secret text the entry's bytes in
// base64url without padding. This computer's credential manager is the
// desktop keyring (secret_service/), whose absence is told apart from its
// failures so that the key store can keep its entries in files instead.
// The layer keeps no state and retries nothing; caching belongs to the key
// store. Touches only the credential manager.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

struct CredentialFailure {
  std::string text;
  // No credential manager answers on this computer.
  bool unavailable = false;
};

// The credential manager's side: addressed by service and user, absence of
// a credential told apart from every other failure.
class CredentialManager {
 public:
  virtual ~CredentialManager() = default;
  virtual Result<std::optional<crypto::SecretBytes>, CredentialFailure> read(const CredentialEntry& entry) = 0;
  virtual Status<CredentialFailure> write(const CredentialEntry& entry, crypto::ByteView secret_text) = 0;
  // Deleting a credential that does not exist succeeds.
  virtual Status<CredentialFailure> remove(const CredentialEntry& entry) = 0;
};

// The desktop keyring, one for the process.
std::shared_ptr<CredentialManager> desktop_credential_manager();

// Whether the manager answers on this computer: one read of a credential
// that is never written. A refusal (a locked keyring) is an answer; only
// the absence of any manager is not.
bool credential_manager_answers(CredentialManager& manager);

// None when no such credential exists; "<entry> is not valid base64url" for
// a secret text that does not decode (trailing "=" are dropped first).
Result<std::optional<crypto::SecretBytes>, CredentialFailure> credential_get(CredentialManager& manager,
                                                                             std::string_view folder_tag,
                                                                             std::string_view entry_name);
Status<CredentialFailure> credential_set(CredentialManager& manager, std::string_view folder_tag,
                                         std::string_view entry_name, crypto::ByteView bytes);
Status<CredentialFailure> credential_delete(CredentialManager& manager, std::string_view folder_tag,
                                            std::string_view entry_name);

}  // namespace tq::account
