// Sealing and opening of backup blobs: the plaintext compressed with zstd
// (level 3), then encrypted with ChaCha20-Poly1305 (IETF, RFC 8439) under the
// backup key with a fresh random 12-byte nonce and no associated data. A
// sealed blob is the nonce, the ciphertext and the 16-byte tag, in that
// order, so it is the compressed length + 28 bytes long: the nonce-headed,
// zstd-packed format of the sealed-object layer, in backup's own words.
// Opening authenticates before anything is decompressed. Pure computation:
// touches no files.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backup/backup_key.h"
#include "base/engine_error.h"
#include "crypto/aead.h"
#include "crypto/sealed_object.h"
#include "crypto/sealed_stream.h"

namespace tq::backup {

inline constexpr size_t kNonceBytes = crypto::kAeadNonceBytes;
inline constexpr size_t kTagBytes = crypto::kAeadTagBytes;
inline constexpr size_t kSealOverheadBytes = kNonceBytes + kTagBytes;

using Bytes = std::vector<uint8_t>;
using Nonce = crypto::AeadNonce;

// The nonce alone in front, nothing else authenticated, one zstd frame.
inline constexpr crypto::SealedFormat kBlobFormat = {crypto::SealedHeaderLayout::kNonce, {},
                                                     crypto::HeaderInTag::kNone, crypto::SealedPacking::kZstd};

// The backup key as the cipher takes it.
crypto::Secret32 cipher_key_of(const BackupCipherKey& key);

// Compress, draw the nonce, encrypt, prepend the nonce.
EngineResult<Bytes> seal_blob(const BackupCipherKey& key, std::span<const uint8_t> plaintext);

// The sealed blob in pieces of at most kSealPieceBytes, in order.
inline constexpr size_t kSealPieceBytes = crypto::kSealedPieceBytes;
using SealedSink = std::function<EngineStatus(std::span<const uint8_t> piece)>;

// Seals as seal_blob does, compressing and encrypting as it goes and handing
// each piece to `sink` at once, so sealing a large file costs bounded
// buffers beside its plaintext; blobs of either form open alike. Gives the
// sealed length; a sink's error is returned as it is.
EngineResult<uint64_t> seal_blob_streamed(const BackupCipherKey& key, std::span<const uint8_t> plaintext,
                                          const SealedSink& sink);
// As above with the nonce given, for checks against known output.
EngineResult<uint64_t> seal_blob_streamed(const BackupCipherKey& key, const Nonce& nonce,
                                          std::span<const uint8_t> plaintext, const SealedSink& sink);

// What opening says of a blob that does not authenticate; the restore
// recognises a wrong key by these words.
inline constexpr std::string_view kDecryptFailedText =
    "failed to decrypt a backup blob; wrong key, or the blob is corrupted/tampered with (authentication failed)";
inline constexpr std::string_view kDecryptFailedMarker = "failed to decrypt a backup blob";

// The authenticated zstd stream inside a sealed blob (still compressed).
// Fails when the blob is shorter than 28 bytes or does not authenticate
// under the key (sealed under another key, or altered).
EngineResult<Bytes> unseal_blob(const BackupCipherKey& key, std::span<const uint8_t> sealed);

// The plaintext of a sealed blob: authenticated, then decompressed. Output
// beyond max_plaintext_bytes fails the opening instead of being kept.
EngineResult<Bytes> open_blob(const BackupCipherKey& key, std::span<const uint8_t> sealed,
                              uint64_t max_plaintext_bytes = std::numeric_limits<uint64_t>::max());

// Standard Base64 (RFC 4648 alphabet) with padding required; none for
// anything else.
std::optional<Bytes> decode_standard_base64(std::string_view base64);

// A snapshot's sync-scope document sealed like a blob and written as
// standard Base64 (RFC 4648 alphabet, with padding), and back.
EngineResult<std::string> seal_sync_scope(const BackupCipherKey& key, std::span<const uint8_t> document);
EngineResult<Bytes> open_sync_scope(const BackupCipherKey& key, std::string_view base64);

}  // namespace tq::backup
