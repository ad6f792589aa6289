#include "backup/snapshot_connectors.h"

#include <algorithm>
#include <optional>

#include "backup/durable_file.h"
#include "base/base64.h"
#include "crypto/bytes.h"
#include "state/connector_registry_json.h"

namespace tq::backup {

namespace {

// A registry lists folders; anything near this size is no registry.
constexpr uint64_t kMaxRegistryBytes = uint64_t{64} << 20;

// The snapshot id, then a line feed, then the registry's bytes.
constexpr char kIdEnd = '\n';

}  // namespace

EngineResult<std::string> seal_connector_registry(const BackupCipherKey& key, std::string_view snapshot_id,
                                                  std::span<const uint8_t> registry) {
  Bytes plaintext(snapshot_id.begin(), snapshot_id.end());
  plaintext.push_back(static_cast<uint8_t>(kIdEnd));
  plaintext.insert(plaintext.end(), registry.begin(), registry.end());
  TQ_ASSIGN_OR_RETURN(Bytes sealed, seal_blob(key, plaintext));
  return base::encode_base64(crypto::text_view(sealed));
}

EngineResult<Bytes> open_connector_registry(const BackupCipherKey& key, std::string_view snapshot_id,
                                            std::string_view base64) {
  std::optional<Bytes> sealed = decode_standard_base64(base64);
  if (!sealed) {
    return make_err(EngineError::backup("snapshot " + std::string(snapshot_id) +
                                        " has a malformed connector registry; the manifest is damaged"));
  }
  TQ_ASSIGN_OR_RETURN(Bytes opened, open_blob(key, *sealed, kMaxRegistryBytes + snapshot_id.size() + 1));
  const bool ours = opened.size() > snapshot_id.size() && opened[snapshot_id.size()] == kIdEnd &&
                    std::equal(snapshot_id.begin(), snapshot_id.end(), opened.begin());
  if (!ours) {
    return make_err(EngineError::backup("the connector registry in snapshot " + std::string(snapshot_id) +
                                        "'s manifest entry was sealed for another snapshot; the manifest was "
                                        "altered; do not trust this destination"));
  }
  opened.erase(opened.begin(), opened.begin() + static_cast<ptrdiff_t>(snapshot_id.size() + 1));
  return opened;
}

std::optional<uint64_t> connector_count(std::span<const uint8_t> registry) {
  const std::string_view text(reinterpret_cast<const char*>(registry.data()), registry.size());
  auto read = state::read_connector_registry_json(text);
  if (!read.ok()) return std::nullopt;
  return read->connectors.size();
}

IoStatus write_connector_registry(const std::filesystem::path& dir, std::span<const uint8_t> registry,
                                  store::FileSystem& fsys) {
  return replace_file_durably(dir, kConnectorRegistryFileName, registry, fsys);
}

}  // namespace tq::backup
