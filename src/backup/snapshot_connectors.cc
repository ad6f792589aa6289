/*
 * Fixes the label and size limit for a connector registry and leaves sealing, opening and the
 * durable write to shared helpers. The bytes pass through unparsed; only the count reads them as
 * JSON.
 */
#include "backup/snapshot_connectors.h"

#include <algorithm>
#include <optional>

#include "backup/durable_file.h"
#include "backup/snapshot_bound.h"
#include "state/connector_registry_json.h"

namespace tq::backup {

namespace {

// A registry lists folders; anything near this size is no registry.
constexpr uint64_t kMaxRegistryBytes = uint64_t{64} << 20;

}  // namespace

EngineResult<std::string> seal_connector_registry(const BackupCipherKey& key, std::string_view snapshot_id,
                                                  std::span<const uint8_t> registry) {
  return seal_for_snapshot(key, snapshot_id, registry);
}

EngineResult<Bytes> open_connector_registry(const BackupCipherKey& key, std::string_view snapshot_id,
                                            std::string_view base64) {
  return open_for_snapshot(key, snapshot_id, base64, "connector registry", kMaxRegistryBytes);
}

// A registry that fails to parse gives no count rather than an error, so a caller can still write
// its bytes back. An empty connector list gives 0, which is a different answer.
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
