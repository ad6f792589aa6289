// The key store's keyring form: each entry one credential of the desktop
// keyring (credential_entries.h) under the account folder's tag, read
// through process-wide caches. While no keyring answers on this computer
// the entries are kept in the folder's secrets files instead (the file form,
// uncached), and an entry found there is moved into the keyring once
// one answers (keystore.h says how the two forms hand entries over).
//
// The caches: values read or written, used while at most 21599 whole
// seconds old, and read failures, used while at most 599 seconds old, keyed
// by the folder tag and the entry name; a value is wiped whenever it is
// replaced, removed or cleared. `get` holds the read lock around its
// look-ups and its keyring read, so two threads after one missing entry
// make one read; each cache has a lock of its own held for one look-up or
// change only, never two at once and never during a keyring call. set,
// remove, forget_cached and clear do not take the read lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "account/credential_entries.h"
#include "account/keystore.h"

namespace tq::account {

inline constexpr int64_t kCredentialValueMaxAgeSecs = 21599;
inline constexpr int64_t kCredentialFailureMaxAgeSecs = 599;

class CredentialCaches {
 public:
  // Seconds on a clock that never goes back.
  using Clock = std::function<int64_t()>;
  explicit CredentialCaches(Clock clock);

  std::optional<crypto::SecretBytes> value(const std::string& key);
  void put_value(const std::string& key, const crypto::SecretBytes& value);
  std::optional<std::string> failure(const std::string& key);
  void put_failure(const std::string& key, std::string text);
  // Drops the key from both caches, values first.
  void forget(const std::string& key);
  void clear();
  std::mutex& read_lock() { return read_lock_; }

 private:
  struct Held {
    crypto::SecretBytes value;
    int64_t at = 0;
  };
  struct Failed {
    std::string text;
    int64_t at = 0;
  };

  Clock clock_;
  std::mutex read_lock_;
  std::mutex values_lock_;
  std::map<std::string, Held> values_;  // guarded by values_lock_
  std::mutex failures_lock_;
  std::map<std::string, Failed> failures_;  // guarded by failures_lock_
};

// The process's caches, on the steady clock.
CredentialCaches& process_credential_caches();

class CredentialKeystore final : public Keystore {
 public:
  CredentialKeystore(KeyringSide keyring, FileKeystore files, CredentialCaches& caches = process_credential_caches());

  Result<std::optional<crypto::SecretBytes>, std::string> get(std::string_view name) override;
  Status<std::string> set(std::string_view name, crypto::ByteView value) override;
  Status<std::string> remove(std::string_view name) override;
  void forget_cached(std::string_view name) override;

 private:
  std::string cache_key(std::string_view name) const { return cache_prefix_ + ":" + std::string(name); }
  Result<std::optional<crypto::SecretBytes>, std::string> move_from_files(std::string_view name,
                                                                          const std::string& key);
  Status<std::string> remove_file_copy(std::string_view name);

  std::shared_ptr<CredentialManager> manager_;
  std::string user_prefix_;
  std::string cache_prefix_;
  FileKeystore files_;
  CredentialCaches& caches_;
};

}  // namespace tq::account
