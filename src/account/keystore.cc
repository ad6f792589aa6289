/*
 * Keeps an account's secrets as one file per entry and decides at open whether this form or the
 * keyring form is used. Reading tries the file first and turns to the keyring only when there is
 * no file, moving what it finds into one. Writing and removing settle the file first and then
 * clear the keyring copy, so an old credential can't come back later. A keyring that can't be
 * reached counts as one without the entry.
 */
#include "account/keystore.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "account/credential_entries.h"
#include "account/credential_keystore.h"
#include "base/atomic_file.h"
#include "base/settings.h"
#include "state/private_file.h"

namespace tq::account {

namespace fs = std::filesystem;

namespace {

// Entries are keys, tokens and the user's saved keys: far below this.
constexpr size_t kMaxEntryBytes = 1 << 20;

}  // namespace

std::unique_ptr<Keystore> Keystore::open(const fs::path& account_folder) {
  const std::optional<std::string> chosen = base::env_bytes_now("TAVELQUORN_KEYSTORE");
  KeyringSide keyring{desktop_credential_manager(), credential_folder_tag(account_folder)};
  if (chosen && *chosen == "file") return std::make_unique<FileKeystore>(account_folder / "secrets", std::move(keyring));
  // The inner file store is built without a keyring side, so a miss there ends as "no entry"
  // instead of looking in the keyring again.
  return std::make_unique<CredentialKeystore>(std::move(keyring), FileKeystore(account_folder / "secrets"));
}

Result<fs::path, std::string> secret_file_path(const fs::path& dir, std::string_view name) {
  bool ok = !name.empty();
  // `ok` can only turn from true to false, so one bad character refuses the whole name: "a.b"
  // fails at the dot, and an empty name starts out false.
  for (char c : name) {
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-');
  }
  if (!ok) return make_err("bad secret name " + std::string(name));
  return dir / std::string(name);
}

FileKeystore::FileKeystore(fs::path secrets_dir, KeyringSide keyring)
    : dir_(std::move(secrets_dir)), keyring_(std::move(keyring)) {}

Result<std::optional<crypto::SecretBytes>, std::string> FileKeystore::get(std::string_view name) {
  TQ_ASSIGN_OR_RETURN(const fs::path path, secret_file_path(dir_, name));
  crypto::SecretBytes value;
  // The callback allocates the buffer once the size is known, and the read fills it in place.
  // `value` must not be reassigned or moved before the read returns, as the span points into it.
  auto read = base::read_file_into(path, kMaxEntryBytes, [&](size_t size) {
    value = crypto::SecretBytes(size);
    return std::span<uint8_t>(value.data(), value.size());
  });
  if (!read.ok()) {
    // Only a missing file leads to the keyring. Any other read failure is returned, so an
    // unreadable file is never passed over for an older keyring copy.
    if (read.error().not_found()) return move_from_keyring(name);
    return make_err(read.error().message());
  }
  return std::optional<crypto::SecretBytes>(std::move(value));
}

Status<std::string> FileKeystore::set(std::string_view name, crypto::ByteView value) {
  if (auto made = state::create_private_folders(dir_); !made.ok()) return make_err(made.error().message());
  TQ_ASSIGN_OR_RETURN(const fs::path path, secret_file_path(dir_, name));
  auto written = state::write_private_file(
      path, std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
  if (!written.ok()) return make_err(written.error().message());
  // Runs after the file is written, so a failed write leaves the keyring copy alone. An error from
  // here means the file already holds the new value.
  return remove_from_keyring(name);
}

Status<std::string> FileKeystore::remove(std::string_view name) {
  TQ_ASSIGN_OR_RETURN(const fs::path path, secret_file_path(dir_, name));
  std::error_code ec;
  const bool removed = fs::remove(path, ec);
  if (ec && ec.value() != ENOENT) return make_err(base::FileError::from_errno(ec.value(), path.string()).message());
  if (removed) base::fsync_dir(dir_);
  // Needed even when there was no file: an entry left in the keyring would be moved back into a
  // file by the next get.
  return remove_from_keyring(name);
}

// An entry kept in the keyring before the files were chosen comes home to
// its file; the credential goes only once the file holds the value.
Result<std::optional<crypto::SecretBytes>, std::string> FileKeystore::move_from_keyring(std::string_view name) {
  if (!keyring_) return std::optional<crypto::SecretBytes>();
  auto found = credential_get(*keyring_->manager, keyring_->folder_tag, name);
  if (!found.ok()) {
    if (found.error().unavailable) return std::optional<crypto::SecretBytes>();
    return make_err(std::move(found).error().text);
  }
  std::optional<crypto::SecretBytes> value = std::move(found).value();
  if (!value) return value;
  if (auto made = state::create_private_folders(dir_); !made.ok()) return value;
  // Joined without a check because get, the caller, has already passed the name through
  // secret_file_path.
  const fs::path path = dir_ / std::string(name);
  auto written =
      state::write_private_file(path, std::string_view(reinterpret_cast<const char*>(value->data()), value->size()));
  // A failed delete is ignored since the file now answers first, and a later set or remove tries
  // the credential again. If the write failed, the credential stays and the next get repeats the
  // move.
  if (written.ok()) (void)credential_delete(*keyring_->manager, keyring_->folder_tag, name);
  return value;
}

Status<std::string> FileKeystore::remove_from_keyring(std::string_view name) {
  if (!keyring_) return {};
  auto removed = credential_delete(*keyring_->manager, keyring_->folder_tag, name);
  if (!removed.ok() && !removed.error().unavailable) return make_err(std::move(removed).error().text);
  return {};
}

}  // namespace tq::account
