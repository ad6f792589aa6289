#include "backup/manifest_seal.h"

#include <sodium.h>

#include <cstdlib>
#include <string_view>

#include "base/random.h"
#include "crypto/bytes.h"

namespace tq::backup {

namespace {

// Keeps the seal a value no other keyed hash under the backup key produces.
constexpr std::string_view kSealLabel = "tavelquorn backup manifest seal v1";

}  // namespace

std::string manifest_seal(const BackupCipherKey& key, const Manifest& manifest) {
  if (sodium_init() < 0) std::abort();
  Manifest unsealed = manifest;
  unsealed.seal.reset();
  // A carried connector registry and carried settings are bound to their
  // snapshot by the id sealed inside them; leaving them out here lets
  // readers that skip the fields, as those from before they were carried
  // do, check the seal all the same.
  for (SnapshotEntry& snapshot : unsealed.snapshots) {
    snapshot.connector_registry.reset();
    snapshot.settings.reset();
  }
  const std::string text = backup_manifest_text(unsealed);
  crypto_generichash_state state;
  crypto_generichash_init(&state, key.data(), key.size(), crypto_generichash_BYTES);
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(kSealLabel.data()), kSealLabel.size());
  const unsigned char separator = 0;
  crypto_generichash_update(&state, &separator, 1);
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  uint8_t seal[crypto_generichash_BYTES];
  crypto_generichash_final(&state, seal, sizeof seal);
  return crypto::to_hex(crypto::ByteView(seal, sizeof seal));
}

EngineStatus check_manifest_seal(const std::filesystem::path& destination, const Manifest& manifest,
                                 const BackupCipherKey& key) {
  if (!manifest.seal) return {};
  const std::string expected = manifest_seal(key, manifest);
  // The reader takes only 64 hex digits, but a manifest built in memory may
  // carry any text: never compare past the shorter one.
  if (manifest.seal->size() == expected.size() &&
      sodium_memcmp(expected.data(), manifest.seal->data(), expected.size()) == 0)
    return {};
  return make_err(EngineError::backup(
      "the manifest at " + destination.string() +
      " does not match its seal under the given key: it was changed by something that does not hold the key, or "
      "written under another key. Nothing was restored or written; check the destination before trusting it"));
}

std::string unsealed_manifest_warning(const std::filesystem::path& destination) {
  return "the manifest at " + destination.string() +
         " was written before manifests were sealed with the backup key, so nothing proves which archive its "
         "snapshots belong to or that it is the newest one; the next snapshot written there seals it";
}

std::string new_archive_id() {
  uint8_t id[16];
  base::fill_random(id, sizeof id);
  return crypto::to_hex(crypto::ByteView(id, sizeof id));
}

}  // namespace tq::backup
