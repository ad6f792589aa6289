// Sealing and opening of backup blobs: the plaintext compressed with zstd
// (level 3), then encrypted with ChaCha20-Poly1305 (IETF, RFC 8439) under the
// backup key with a fresh random 12-byte nonce and no associated data. A
// sealed blob is the nonce, the ciphertext and the 16-byte tag, in that
// order, so it is the compressed length + 28 bytes long. Opening
// authenticates before anything is decompressed. Pure computation: touches
// no files.
#pragma once

#include <array>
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

namespace tq::backup {

inline constexpr size_t kNonceBytes = 12;
inline constexpr size_t kTagBytes = 16;
inline constexpr size_t kSealOverheadBytes = kNonceBytes + kTagBytes;
inline constexpr int kBlobCompressionLevel = 3;

using Bytes = std::vector<uint8_t>;
using Nonce = std::array<uint8_t, kNonceBytes>;

// The AEAD itself, with the nonce and associated data given: ciphertext
// followed by the tag.
Bytes chacha20poly1305_seal(const BackupCipherKey& key, const Nonce& nonce, std::span<const uint8_t> associated_data,
                            std::span<const uint8_t> plaintext);
// The plaintext, or none when the tag does not authenticate.
std::optional<Bytes> chacha20poly1305_open(const BackupCipherKey& key, const Nonce& nonce,
                                           std::span<const uint8_t> associated_data,
                                           std::span<const uint8_t> ciphertext_and_tag);

// Compress, draw the nonce, encrypt, prepend the nonce.
EngineResult<Bytes> seal_blob(const BackupCipherKey& key, std::span<const uint8_t> plaintext);

// The sealed blob in pieces of at most kSealPieceBytes, in order.
inline constexpr size_t kSealPieceBytes = size_t{1} << 20;
using SealedSink = std::function<EngineStatus(std::span<const uint8_t> piece)>;

// Seals as seal_blob does, compressing and encrypting as it goes and handing
// each piece to `sink` at once, so sealing a large file costs bounded
// buffers beside its plaintext. The same AEAD as the one-shot form, built
// from its ChaCha20 and Poly1305 parts (RFC 8439, section 2.8), so blobs of
// either form open alike. Gives the sealed length; a sink's error is
// returned as it is.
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
