// The key store of one account folder: this computer's secrets (device keys,
// vault keys, the recovery public key, pending partition keys, the refresh
// token, the user's saved keys), each a byte string under an entry name.
//
// Two forms, chosen at every open by TAVELQUORN_KEYSTORE: exactly "file"
// keeps the entries in files of the account folder (`FileKeystore`);
// anything else keeps them in the desktop keyring (`CredentialKeystore`,
// credential_keystore.h), which itself keeps them in those files while no
// keyring answers on this computer.
//
// The file form: the folder's "secrets" subfolder (owner-only, 0700), one
// owner-only (0600) file per entry holding the value's bytes unencoded, each
// written to a new temporary file (created exclusively, never through a
// link), flushed, renamed over the entry and the folder flushed, so a crash
// leaves the old value or the new one. Entries are read without following a
// link, straight into wiped buffers; the file form caches nothing.
//
// Switching forms loses nothing, because an entry lives in one place only
// and each form moves it home when it finds it in the other's place: the
// keyring form moves an entry it finds in the files into the keyring (and
// removes the file; a file copy is always the newer, since every write
// through the keyring removes it), and the file form chosen on a computer
// whose keyring answers moves an entry it finds only there into its file
// (and removes the credential). Each form's set and delete also remove the
// other place's copy where they can reach it.
//
// Between processes the store takes no lock: read-change-writes over one
// entry are made under account.lock by their callers.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "crypto/secret.h"

namespace tq::account {

class CredentialManager;

class Keystore {
 public:
  virtual ~Keystore() = default;
  // None when the entry does not exist; failures are plain texts.
  virtual Result<std::optional<crypto::SecretBytes>, std::string> get(std::string_view name) = 0;
  virtual Status<std::string> set(std::string_view name, crypto::ByteView value) = 0;
  // Deleting an entry that does not exist succeeds.
  virtual Status<std::string> remove(std::string_view name) = 0;
  // Drops what this process remembers of the entry.
  virtual void forget_cached(std::string_view name) = 0;

  // The key store of an account folder. Never fails; nothing is created
  // until the first set.
  static std::unique_ptr<Keystore> open(const std::filesystem::path& account_folder);
};

// The keyring side the file form moves entries out of: the credential
// manager and the account folder's tag there.
struct KeyringSide {
  std::shared_ptr<CredentialManager> manager;
  std::string folder_tag;
};

class FileKeystore final : public Keystore {
 public:
  // Plain files, with no keyring to move entries out of.
  explicit FileKeystore(std::filesystem::path secrets_dir) : dir_(std::move(secrets_dir)) {}
  FileKeystore(std::filesystem::path secrets_dir, KeyringSide keyring);

  Result<std::optional<crypto::SecretBytes>, std::string> get(std::string_view name) override;
  Status<std::string> set(std::string_view name, crypto::ByteView value) override;
  Status<std::string> remove(std::string_view name) override;
  void forget_cached(std::string_view) override {}

  const std::filesystem::path& dir() const { return dir_; }

 private:
  Result<std::optional<crypto::SecretBytes>, std::string> move_from_keyring(std::string_view name);
  Status<std::string> remove_from_keyring(std::string_view name);

  std::filesystem::path dir_;
  std::optional<KeyringSide> keyring_;
};

// The entry's file, or "bad secret name <name>" unless the name is at least
// one ASCII letter, digit or "-" (so no name can reach outside the folder).
Result<std::filesystem::path, std::string> secret_file_path(const std::filesystem::path& dir, std::string_view name);

// Empties the process's key-store caches (those of the keyring form); every
// entry is then read from the keyring again. The sync thread calls it after
// a failed round.
void clear_credential_caches();

}  // namespace tq::account
