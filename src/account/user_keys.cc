/*
 * Pairs each key's value in the key store with its record in the folder's key list. The calls that
 * read or change a single key check the name first, and those that reach the store derive the
 * entry name from it. Changes go to the key store before the list, so a store failure leaves the
 * list untouched. The object remembers no list contents: is_saved and is_allowed load the list
 * afresh on each call.
 */
#include "account/user_keys.h"

#include <algorithm>

#include "account/credential_entries.h"
#include "account/user_key_names.h"
#include "base/settings.h"
#include "base/text.h"

namespace tq::account {
namespace {

std::string keystore_failure(std::string text) { return "keystore error: " + text; }

}  // namespace

std::string keystore_description() {
  const std::optional<std::string> chosen = base::env_bytes_now("TAVELQUORN_KEYSTORE");
  const bool files_chosen = chosen && *chosen == "file";
  // The keyring is asked even when files are chosen, because the last two texts give different
  // reasons for using files. The setting must be exactly "file"; "FILE" leaves the keyring in use.
  const bool keyring = credential_manager_answers(*desktop_credential_manager());
  if (!files_chosen && keyring) return "Keys are kept in your desktop keyring.";
  if (keyring) {
    return "Keys are kept in files only your user account can read, in TavelQuorn's account folder, because "
           "TAVELQUORN_KEYSTORE is set to file. Anyone who can open your files as you, or a backup of your home "
           "folder, can read them.";
  }
  return "Keys are kept in files only your user account can read, in TavelQuorn's account folder. This computer has "
         "no desktop keyring TavelQuorn can use, so anyone who can open your files as you, or a backup of your home "
         "folder, can read them.";
}

UserKeys UserKeys::open(const std::filesystem::path& folder) { return UserKeys(folder, Keystore::open(folder)); }

Result<std::optional<crypto::SecretBytes>, std::string> UserKeys::value(std::string_view name) {
  TQ_TRY(require_key_name(name));
  auto stored = keystore_->get(key_entry_name(name));
  if (!stored.ok()) return make_err(keystore_failure(std::move(stored).error()));
  std::optional<crypto::SecretBytes> value = std::move(stored).value();
  // Bytes that aren't UTF-8 are reported as no value, not as an error, and stay in the key store.
  if (value && !base::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(value->data()), value->size()))) {
    value.reset();
  }
  return value;
}

Status<std::string> UserKeys::store_value(std::string_view name, crypto::ByteView value, LocalChoice local) {
  TQ_TRY(require_key_name(name));
  const KeyValueCheck checked = check_key_value(value);
  if (checked.refusal) return make_err(*checked.refusal);
  const std::string entry = key_entry_name(name);
  // Read before the overwrite, since the undo below needs the old value. If this read fails,
  // nothing has been written yet.
  auto previous = keystore_->get(entry);
  if (!previous.ok()) return make_err(keystore_failure(std::move(previous).error()));
  auto written = keystore_->set(entry, checked.value);
  if (!written.ok()) return make_err(keystore_failure(std::move(written).error()));
  auto recorded = record_saved_key(folder_, name, local);
  if (!recorded.ok()) {
    // The list does not know the new value: the key store goes back to
    // what the list describes.
    if (previous.value()) {
      (void)keystore_->set(entry, previous.value()->view());
    } else {
      (void)keystore_->remove(entry);
    }
    return recorded;
  }
  return {};
}

Status<std::string> UserKeys::remove(std::string_view name) {
  TQ_TRY(require_key_name(name));
  // On failure the list entries stay, so a value that may still exist remains listed.
  auto removed = keystore_->remove(key_entry_name(name));
  if (!removed.ok()) return make_err(keystore_failure(std::move(removed).error()));
  return remove_saved_key(folder_, name);
}

Status<std::string> UserKeys::set_local_only(std::string_view name, bool local) {
  TQ_TRY(require_key_name(name));
  // An unreadable list counts as empty here, so it gives this message too.
  if (!is_saved(name)) return make_err(std::string(name) + " isn't saved here.");
  return set_saved_local_only(folder_, name, local);
}

bool UserKeys::is_saved(std::string_view name) const {
  const auto index = load_user_keys_or_empty(folder_);
  return std::ranges::any_of(index.saved, [&](const auto& saved) { return saved.name == name; });
}

// Name and program must match within one entry: a key allowed to one program says nothing about
// another.
bool UserKeys::is_allowed(std::string_view name, std::string_view program) const {
  const auto index = load_user_keys_or_empty(folder_);
  return std::ranges::any_of(index.allowed,
                             [&](const auto& use) { return use.name == name && use.program == program; });
}

}  // namespace tq::account
