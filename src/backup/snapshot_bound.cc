/*
 * Binds a small document to one snapshot by sealing the id, a line feed and the document as one
 * plaintext. Opening undoes the steps in reverse and compares the id prefix before the document is
 * handed out, so both functions must keep to the same layout.
 */
#include "backup/snapshot_bound.h"

#include <algorithm>
#include <optional>

#include "base/base64.h"
#include "crypto/bytes.h"

namespace tq::backup {

namespace {

// The snapshot id, then a line feed, then the document's bytes.
constexpr char kIdEnd = '\n';

}  // namespace

EngineResult<std::string> seal_for_snapshot(const BackupCipherKey& key, std::string_view snapshot_id,
                                            std::span<const uint8_t> document) {
  Bytes plaintext(snapshot_id.begin(), snapshot_id.end());
  plaintext.push_back(static_cast<uint8_t>(kIdEnd));
  plaintext.insert(plaintext.end(), document.begin(), document.end());
  TQ_ASSIGN_OR_RETURN(Bytes sealed, seal_blob(key, plaintext));
  return base::encode_base64(crypto::text_view(sealed));
}

EngineResult<Bytes> open_for_snapshot(const BackupCipherKey& key, std::string_view snapshot_id,
                                      std::string_view base64, std::string_view what, uint64_t max_bytes) {
  std::optional<Bytes> sealed = decode_standard_base64(base64);
  if (!sealed) {
    return make_err(EngineError::backup("snapshot " + std::string(snapshot_id) + " has a malformed " +
                                        std::string(what) + "; the manifest is damaged"));
  }
  // The plaintext is longer than the document by the id and the line feed, so the limit grows by
  // as much: for a two-byte id, max_bytes + 3.
  TQ_ASSIGN_OR_RETURN(Bytes opened, open_blob(key, *sealed, max_bytes + snapshot_id.size() + 1));
  // The size test comes first, because it keeps the index and the comparison inside the buffer. An
  // empty document still passes: with id "a1" the plaintext is three bytes, and 3 > 2.
  const bool ours = opened.size() > snapshot_id.size() && opened[snapshot_id.size()] == kIdEnd &&
                    std::equal(snapshot_id.begin(), snapshot_id.end(), opened.begin());
  if (!ours) {
    return make_err(EngineError::backup("the " + std::string(what) + " in snapshot " + std::string(snapshot_id) +
                                        "'s manifest entry was sealed for another snapshot; the manifest was "
                                        "altered; do not trust this destination"));
  }
  opened.erase(opened.begin(), opened.begin() + static_cast<ptrdiff_t>(snapshot_id.size() + 1));
  return opened;
}

}  // namespace tq::backup
