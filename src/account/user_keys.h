// The user's saved keys of one account folder, values and list together:
// each value lives in the folder's key store under the key's entry, and the
// key list records that it is saved, for whom and where it may go. Values
// are held only in wiped buffers and never copied into strings. The key
// store is written first and the list second; a list that cannot be
// written puts the key store back, so the two never disagree about a newly
// saved key. Touches the key store and the key list (and its lock).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "account/keystore.h"
#include "account/user_key_list.h"
#include "base/result.h"
#include "crypto/secret.h"

namespace tq::account {

// Where saved keys are kept, in the words the owner is shown: the desktop
// keyring when the key store's keyring form is chosen and a keyring answers,
// else the account folder's files (chosen by TAVELQUORN_KEYSTORE=file, or
// kept there because no keyring answers). Asks the keyring once.
std::string keystore_description();

class UserKeys {
 public:
  UserKeys(std::filesystem::path folder, std::unique_ptr<Keystore> keystore)
      : folder_(std::move(folder)), keystore_(std::move(keystore)) {}
  // The folder's own key store.
  static UserKeys open(const std::filesystem::path& folder);

  const std::filesystem::path& folder() const { return folder_; }

  // None when the key is not stored or its stored bytes are not UTF-8.
  Result<std::optional<crypto::SecretBytes>, std::string> value(std::string_view name);
  // The value checked, trimmed and stored, then recorded as saved.
  Status<std::string> store_value(std::string_view name, crypto::ByteView value, LocalChoice local);
  // The value removed, then every list entry of the name.
  Status<std::string> remove(std::string_view name);
  // "<name> isn't saved here." unless the list holds the key.
  Status<std::string> set_local_only(std::string_view name, bool local);

  // Plain reads: a list that cannot be read counts as empty.
  bool is_saved(std::string_view name) const;
  bool is_allowed(std::string_view name, std::string_view program) const;

 private:
  std::filesystem::path folder_;
  std::unique_ptr<Keystore> keystore_;
};

}  // namespace tq::account
