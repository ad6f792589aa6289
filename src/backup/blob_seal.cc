/*
 * Turns plaintext into sealed blobs and back by calling the sealed-object layer with one fixed
 * format, kBlobFormat, and putting that layer's faults into backup's own error texts. Sealing
 * gives either a whole blob or pieces handed to a sink; opening gives the plaintext, or the stream
 * still compressed. The sync-scope pair runs the same sealing and opening with Base64 around it.
 * No state is kept between calls, and the cipher key is built anew for each one.
 */
#include "backup/blob_seal.h"

#include <optional>

#include "base/base64.h"

namespace tq::backup {

namespace {

// Authentication passed, so the stream is the one the writer sealed: a
// stream that does not decompress means the blob was paired with the wrong
// entry, not that someone altered it.
EngineError decompress_error(std::string_view why) {
  return EngineError::backup("blob decrypted and authenticated cleanly, but failed to zstd-decompress: " +
                             std::string(why) +
                             "; this should not be possible unless the manifest/blob pairing itself is wrong");
}

// Only a failed compression is told apart. Any other fault is worded as a blob too large for one
// seal, so a further sealing fault that needs its own words needs its own branch here.
EngineError sealing_error(const crypto::SealedError& error) {
  if (error.fault == crypto::SealedFault::kCompressFailed) {
    return EngineError::backup("failed to zstd-compress a backup blob: " + error.cause);
  }
  return EngineError::backup("failed to encrypt a backup blob: the blob is too large for one seal");
}

// The two sizes serve only the messages. A 20-byte blob, for example, is reported as "only 20
// byte(s)" with at least 28 needed, which is 12 bytes of nonce and 16 of tag.
EngineError opening_error(const crypto::SealedError& error, size_t sealed_bytes, uint64_t max_plaintext_bytes) {
  switch (error.fault) {
    case crypto::SealedFault::kMalformed:
      return EngineError::backup("blob is only " + std::to_string(sealed_bytes) +
                                 " byte(s), too short to be a valid encrypted blob (need at least " +
                                 std::to_string(kSealOverheadBytes) + ")");
    case crypto::SealedFault::kNotAuthentic:
      return EngineError::backup(std::string(kDecryptFailedText));
    case crypto::SealedFault::kTooLarge:
      return EngineError::backup("a backup blob decompresses to more than the " +
                                 std::to_string(max_plaintext_bytes) + " bytes it should hold");
    case crypto::SealedFault::kStreamCutShort:
      return decompress_error("the compressed stream is cut short");
    // Faults without a case of their own count as a failed decompression and carry the lower
    // layer's cause.
    default:
      return decompress_error(error.cause);
  }
}

}  // namespace

crypto::Secret32 cipher_key_of(const BackupCipherKey& key) { return crypto::Secret32(crypto::ByteView(key)); }

EngineResult<Bytes> seal_blob(const BackupCipherKey& key, std::span<const uint8_t> plaintext) {
  // The header draws a new nonce on every call, since ChaCha20-Poly1305 must not use one nonce
  // twice under the same key. Sealing the same plaintext again therefore gives a different blob.
  // The empty braces are the associated data.
  auto sealed = crypto::seal_in_format(kBlobFormat, cipher_key_of(key), crypto::fresh_sealed_header(0), {}, plaintext);
  if (!sealed.ok()) return make_err(sealing_error(sealed.error()));
  return std::move(sealed).value();
}

EngineResult<uint64_t> seal_blob_streamed(const BackupCipherKey& key, std::span<const uint8_t> plaintext,
                                          const SealedSink& sink) {
  return seal_blob_streamed(key, crypto::fresh_sealed_header(0).nonce, plaintext, sink);
}

// The caller answers for the nonce here: using one again under the same key for another plaintext
// breaks the cipher's secrecy.
EngineResult<uint64_t> seal_blob_streamed(const BackupCipherKey& key, const Nonce& nonce,
                                          std::span<const uint8_t> plaintext, const SealedSink& sink) {
  crypto::SealedHeader header;
  header.nonce = nonce;
  // The callback can answer the sealing layer only with true or false, so the sink's own error is
  // kept here until the call returns.
  std::optional<EngineError> refused;
  auto sealed = crypto::seal_streamed_in_format(kBlobFormat, cipher_key_of(key), header, {}, plaintext,
                                                [&](crypto::ByteView piece) {
                                                  EngineStatus taken = sink(piece);
                                                  if (!taken.ok()) refused = std::move(taken).error();
                                                  return taken.ok();
                                                });
  if (sealed.ok()) return *sealed;
  // Must come before the sealing error. After a sink has refused, the layer's fault only reflects
  // the stop, and sealing_error would put its own words in place of the sink's.
  if (refused) return make_err(std::move(*refused));
  return make_err(sealing_error(sealed.error()));
}

EngineResult<Bytes> unseal_blob(const BackupCipherKey& key, std::span<const uint8_t> sealed) {
  auto opened = crypto::open_packed_in_format(kBlobFormat, cipher_key_of(key), sealed, {});
  if (!opened.ok()) return make_err(opening_error(opened.error(), sealed.size(), 0));
  // The view is copied into a vector because `opened` ends with this function.
  const crypto::ByteView stream = opened->view();
  return Bytes(stream.begin(), stream.end());
}

EngineResult<Bytes> open_blob(const BackupCipherKey& key, std::span<const uint8_t> sealed,
                              uint64_t max_plaintext_bytes) {
  // Clamps rather than casts. With a 32-bit size_t, a plain cast would turn a limit of 5 GiB into
  // 1 GiB and refuse a valid blob; here it becomes SIZE_MAX. The error below still quotes the
  // limit the caller gave.
  const size_t cap = max_plaintext_bytes >= SIZE_MAX ? SIZE_MAX : static_cast<size_t>(max_plaintext_bytes);
  auto opened = crypto::open_in_format(kBlobFormat, cipher_key_of(key), sealed, {}, cap);
  if (!opened.ok()) return make_err(opening_error(opened.error(), sealed.size(), max_plaintext_bytes));
  return std::move(opened).value();
}

EngineResult<std::string> seal_sync_scope(const BackupCipherKey& key, std::span<const uint8_t> document) {
  // The sealed bytes are binary and only viewed as text for the encoder. A compressed stream of
  // 100 bytes seals to 128, which Base64 writes as 172 characters.
  TQ_ASSIGN_OR_RETURN(Bytes sealed, seal_blob(key, document));
  return base::encode_base64(crypto::text_view(sealed));
}

std::optional<Bytes> decode_standard_base64(std::string_view base64) {
  std::optional<std::string> bytes = base::decode_base64(base64);
  if (!bytes) return std::nullopt;
  return Bytes(bytes->begin(), bytes->end());
}

// Text that does not decode is refused before the key is used, with an error of its own. Text that
// decodes to fewer than 28 bytes gets open_blob's error for a short blob instead.
EngineResult<Bytes> open_sync_scope(const BackupCipherKey& key, std::string_view base64) {
  std::optional<Bytes> sealed = decode_standard_base64(base64);
  if (!sealed) return make_err(EngineError::backup("a snapshot's sync scope is not valid Base64"));
  return open_blob(key, *sealed);
}

}  // namespace tq::backup
