/*
 * Serves key store entries from the keyring, with in-memory caches in front and secrets files
 * behind. A get tries the cached value, then takes the read lock and goes through the caches
 * again, the keyring and the files, where a file copy wins over the keyring's value. Set and
 * remove go to the keyring first; the files are either the fallback when none answers or hold a
 * stale copy to delete. Cached items carry the time they were stored and are judged by age at
 * look-up.
 */
#include "account/credential_keystore.h"

#include <chrono>

namespace tq::account {

namespace {

// The entry under `key` while its age in whole seconds is at most `max_age`.
template <typename Entry>
const Entry* young_entry(const std::map<std::string, Entry>& cache, const std::string& key, int64_t now,
                         int64_t max_age) {
  auto it = cache.find(key);
  // The limit is inclusive: with 599, a failure stored at second 1000 still counts at 1599 and not
  // at 1600. An expired item stays in the map until it is replaced or dropped. The pointer
  // returned below leads into the map, so callers must copy from it while they hold that cache's
  // lock.
  if (it == cache.end() || now - it->second.at > max_age) return nullptr;
  return &it->second;
}

}  // namespace

CredentialCaches::CredentialCaches(Clock clock) : clock_(std::move(clock)) {}

std::optional<crypto::SecretBytes> CredentialCaches::value(const std::string& key) {
  // Read before locking, so another thread may store an item with a slightly later time first. Its
  // age is then negative, which still counts as young.
  const int64_t now = clock_();
  std::lock_guard guard(values_lock_);
  const Held* held = young_entry(values_, key, now, kCredentialValueMaxAgeSecs);
  if (!held) return std::nullopt;
  return held->value;
}

void CredentialCaches::put_value(const std::string& key, const crypto::SecretBytes& value) {
  const int64_t now = clock_();
  std::lock_guard guard(values_lock_);
  // Assigning wipes the value it replaces.
  values_[key] = Held{value, now};
}

std::optional<std::string> CredentialCaches::failure(const std::string& key) {
  const int64_t now = clock_();
  std::lock_guard guard(failures_lock_);
  const Failed* failed = young_entry(failures_, key, now, kCredentialFailureMaxAgeSecs);
  if (!failed) return std::nullopt;
  return failed->text;
}

void CredentialCaches::put_failure(const std::string& key, std::string text) {
  const int64_t now = clock_();
  std::lock_guard guard(failures_lock_);
  failures_[key] = Failed{std::move(text), now};
}

void CredentialCaches::forget(const std::string& key) {
  {
    // The inner scope releases this lock before the next is taken, so the two locks need no fixed
    // order.
    std::lock_guard guard(values_lock_);
    values_.erase(key);
  }
  std::lock_guard guard(failures_lock_);
  failures_.erase(key);
}

void CredentialCaches::clear() {
  {
    std::lock_guard guard(values_lock_);
    values_.clear();
  }
  std::lock_guard guard(failures_lock_);
  failures_.clear();
}

CredentialCaches& process_credential_caches() {
  static CredentialCaches caches([] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  });
  return caches;
}

void clear_credential_caches() { process_credential_caches().clear(); }

// The tag is copied into `user_prefix_` and only then moved into `cache_prefix_`. Members are
// initialised in the order the class declares them, so swapping those two declarations would copy
// a moved-from string. `caches` is kept by reference and must outlive the key store.
CredentialKeystore::CredentialKeystore(KeyringSide keyring, FileKeystore files, CredentialCaches& caches)
    : manager_(std::move(keyring.manager)),
      user_prefix_(keyring.folder_tag),
      cache_prefix_(std::move(keyring.folder_tag)),
      files_(std::move(files)),
      caches_(caches) {}

Result<std::optional<crypto::SecretBytes>, std::string> CredentialKeystore::get(std::string_view name) {
  const std::string key = cache_key(name);
  // Tried without the read lock, so a cached value need not wait for another thread's keyring
  // call.
  if (auto held = caches_.value(key)) return std::optional<crypto::SecretBytes>(std::move(*held));
  std::unique_lock read(caches_.read_lock());
  // Another thread may have stored the value, or a failure, while this one waited for the lock.
  if (auto held = caches_.value(key)) return std::optional<crypto::SecretBytes>(std::move(*held));
  if (auto failed = caches_.failure(key)) return make_err(std::move(*failed));
  auto found = credential_get(*manager_, user_prefix_, name);
  if (!found.ok()) {
    CredentialFailure failure = std::move(found).error();
    if (failure.unavailable) {
      // Absence of a keyring is not cached as a failure, so a later get asks the keyring again and
      // notices when one starts to answer.
      read.unlock();
      return files_.get(name);
    }
    caches_.put_failure(key, failure.text);
    return make_err(std::move(failure.text));
  }
  // Runs even when the keyring returned a value, since that value may be older than the file's.
  TQ_ASSIGN_OR_RETURN(std::optional<crypto::SecretBytes> moved, move_from_files(name, key));
  if (moved) return moved;
  std::optional<crypto::SecretBytes> value = std::move(found).value();
  // A missing entry is not remembered: the next get asks again.
  if (!value) return value;
  caches_.forget(key);
  caches_.put_value(key, *value);
  return value;
}

// A file copy of an entry is its newest value: every set through the
// keyring removes the file, so one is there only when it was written while
// no keyring answered, or with the files chosen. It moves into the keyring
// (over an older credential); the file goes only once the keyring holds it.
// Called under the read lock.
Result<std::optional<crypto::SecretBytes>, std::string> CredentialKeystore::move_from_files(std::string_view name,
                                                                                            const std::string& key) {
  if (!secret_file_path(files_.dir(), name).ok()) return std::optional<crypto::SecretBytes>();
  TQ_ASSIGN_OR_RETURN(std::optional<crypto::SecretBytes> value, files_.get(name));
  if (!value) return value;
  // If the keyring refuses the copy, the file's value still answers this get. The file stays and
  // nothing is cached, so the next get tries the move again.
  if (!credential_set(*manager_, user_prefix_, name, value->view()).ok()) return value;
  caches_.forget(key);
  caches_.put_value(key, *value);
  (void)files_.remove(name);
  return value;
}

Status<std::string> CredentialKeystore::set(std::string_view name, crypto::ByteView value) {
  const std::string key = cache_key(name);
  auto written = credential_set(*manager_, user_prefix_, name, value);
  if (!written.ok()) {
    if (!written.error().unavailable) return make_err(std::move(written).error().text);
    // The new value goes to a file, and a cached old one would hide it for up to 21599 seconds.
    caches_.forget(key);
    return files_.set(name, value);
  }
  caches_.forget(key);
  caches_.put_value(key, crypto::SecretBytes(value));
  // A file left behind would pass for the newer value and overwrite this one at a later get, so
  // failing to delete it fails the set.
  return remove_file_copy(name);
}

Status<std::string> CredentialKeystore::remove(std::string_view name) {
  auto removed = credential_delete(*manager_, user_prefix_, name);
  // Dropped even if the delete failed, so the next get asks the keyring again.
  caches_.forget(cache_key(name));
  if (!removed.ok()) {
    if (!removed.error().unavailable) return make_err(std::move(removed).error().text);
    return files_.remove(name);
  }
  // Otherwise the next get would move the leftover file into the keyring and bring the entry back.
  return remove_file_copy(name);
}

void CredentialKeystore::forget_cached(std::string_view name) { caches_.forget(cache_key(name)); }

// A name the files cannot hold has no file copy.
Status<std::string> CredentialKeystore::remove_file_copy(std::string_view name) {
  if (!secret_file_path(files_.dir(), name).ok()) return {};
  return files_.remove(name);
}

}  // namespace tq::account
