// The key store of one account folder: this computer's secrets (device keys,
// vault keys, the recovery public key, pending partition keys, the refresh
// token, the user's saved keys), each a byte string under an entry name.
//
// On this platform the store is the file form: the folder's "secrets"
// subfolder (owner-only, 0700), one owner-only (0600) file per entry holding
// the value's bytes unencoded, each written to a new temporary file (created
// exclusively, never through a link), flushed, renamed over the entry and the
// folder flushed, so a crash leaves the old value or the new one. There is no
// credential manager here and no cache, so forget_cached has nothing to drop;
// the interface keeps it because the vault key map's locked updates must
// call it (a store that caches would otherwise start from a stale value).
//
// Entries are read without following a link, straight into wiped buffers;
// the store itself holds no value.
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

class FileKeystore final : public Keystore {
 public:
  explicit FileKeystore(std::filesystem::path secrets_dir) : dir_(std::move(secrets_dir)) {}

  Result<std::optional<crypto::SecretBytes>, std::string> get(std::string_view name) override;
  Status<std::string> set(std::string_view name, crypto::ByteView value) override;
  Status<std::string> remove(std::string_view name) override;
  void forget_cached(std::string_view) override {}

  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

// The entry's file, or "bad secret name <name>" unless the name is at least
// one ASCII letter, digit or "-" (so no name can reach outside the folder).
Result<std::filesystem::path, std::string> secret_file_path(const std::filesystem::path& dir, std::string_view name);

// Empties the process's key-store caches. The file store keeps none; the
// sync thread calls it after a failed round all the same.
void clear_credential_caches();

}  // namespace tq::account
