/*
 * Creates a backup key file, reads one back and derives the identifier that names a key.
 * Generation draws random bytes, writes them to an exclusively created file, then syncs the file
 * and its folder before reporting success. Reading accepts only the exact key length. Working
 * copies of the key bytes are wiped once they have been used, on the failure paths shown too; the
 * key that read_backup_key returns is the caller's to wipe.
 */
#include "backup/backup_key.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <span>

#include "base/atomic_file.h"
#include "base/random.h"

namespace tq::backup {

namespace fs = std::filesystem;

namespace {

std::string refuse_overwrite_text(const fs::path& path) {
  const std::string p = path.string();
  return "refusing to overwrite an existing key file at " + p +
         "; every snapshot ever encrypted with the old key would become permanently unrecoverable the moment it's "
         "replaced. Remove " +
         p +
         " yourself first if you really want a new key (and understand that any existing snapshots under it become "
         "unrecoverable), then re-run keygen.";
}

// A fixed label, so that the identifier is a value no other use of the key
// ever produces.
constexpr std::string_view kKeyIdLabel = "tavelquorn backup key identifier v1";

}  // namespace

EngineStatus backup_keygen(const fs::path& key_file, store::FileSystem& fsys) {
  // A quick refusal for the common case; the exclusive creation below is
  // what actually keeps an existing file (or a link planted there) intact.
  std::error_code ec;
  // Tests the path without following a link, so even a link whose target is missing counts as
  // existing. If the status can't be read, the exclusive creation below decides.
  if (fs::exists(fs::symlink_status(key_file, ec))) {
    return make_err(EngineError::backup(refuse_overwrite_text(key_file)));
  }
  // A bare file name has an empty parent path, and then there is no folder to create or, at the
  // end, to sync.
  if (fs::path parent = key_file.parent_path(); !parent.empty()) {
    if (auto made = fsys.create_dirs(parent); !made.ok()) return make_err(EngineError::io(made.error()));
  }

  BackupCipherKey key;
  base::fill_random(key.data(), key.size());

  auto file = fsys.open_writable(key_file, store::OpenMode::kCreateNew);
  if (!file.ok()) {
    // The key is already in memory at this point, so it is wiped before either error return.
    sodium_memzero(key.data(), key.size());
    // Reached when something appears at the path after the first check; the caller gets the same
    // refusal text.
    if (file.error().kind() == IoErrorKind::AlreadyExists) {
      return make_err(EngineError::backup(refuse_overwrite_text(key_file)));
    }
    return make_err(EngineError::io(file.error()));
  }
  IoStatus written = store::write_all_at(**file, 0, std::span<const uint8_t>(key.data(), key.size()));
  // Wiped before the write result is looked at, so each return below leaves no key in this buffer.
  sodium_memzero(key.data(), key.size());
  if (!written.ok()) return make_err(EngineError::io(written.error()));
  if (auto synced = (*file)->sync(); !synced.ok()) return make_err(EngineError::io(synced.error()));
  file->reset();
  // Syncing the file doesn't by itself make its new folder entry durable. Without this step a
  // crash could lose the file after success was reported.
  if (fs::path parent = key_file.parent_path(); !parent.empty()) store::fsync_dir(parent, fsys);
  return {};
}

EngineResult<BackupCipherKey> read_backup_key(const fs::path& key_file) {
  auto bytes = base::read_file(key_file);
  if (!bytes.ok()) {
    return make_err(EngineError::backup("failed to read key file " + key_file.string() + ": " +
                                        bytes.error().message()));
  }
  // The length must match exactly: 32 key bytes with a trailing newline make 33 and are refused,
  // not trimmed. The rejected bytes are wiped as well, since they may hold a real key.
  if (bytes->size() != kBackupKeyBytes) {
    const size_t length = bytes->size();
    sodium_memzero(bytes->data(), bytes->size());
    return make_err(EngineError::backup("key file " + key_file.string() + " is " + std::to_string(length) +
                                        " byte(s), expected exactly " + std::to_string(kBackupKeyBytes) +
                                        "; this doesn't look like a key `tavelquorn_backup keygen` produced"));
  }
  BackupCipherKey key;
  std::copy(bytes->begin(), bytes->end(), reinterpret_cast<char*>(key.data()));
  sodium_memzero(bytes->data(), bytes->size());
  return key;
}

// Hashes the fixed label with the backup key as the hash key. The result is deterministic, so the
// same key file gives the same identifier on any machine.
std::string backup_key_id(const BackupCipherKey& key) {
  // sodium_init returns 1 when the library is already initialised, so repeated calls pass; only a
  // negative result is a failure.
  if (sodium_init() < 0) std::abort();
  uint8_t id[16];
  crypto_generichash(id, sizeof id, reinterpret_cast<const unsigned char*>(kKeyIdLabel.data()), kKeyIdLabel.size(),
                     key.data(), key.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * sizeof id);
  for (uint8_t b : id) {
    // High half first, then low: the byte 0xa7 becomes "a7", and 16 bytes become 32 digits.
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 0x0f]);
  }
  return text;
}

}  // namespace tq::backup
