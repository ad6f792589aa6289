#include "backup/blob_seal.h"

#include <sodium.h>
#include <zstd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "base/random.h"

namespace tq::backup {

namespace {

void ensure_sodium() {
  // Idempotent and thread-safe; a library that cannot start cannot seal.
  if (sodium_init() < 0) std::abort();
}

// Authentication passed, so the stream is the one the writer sealed: a
// stream that does not decompress means the blob was paired with the wrong
// entry, not that someone altered it.
EngineError decompress_error(std::string_view why) {
  return EngineError::backup("blob decrypted and authenticated cleanly, but failed to zstd-decompress: " +
                             std::string(why) +
                             "; this should not be possible unless the manifest/blob pairing itself is wrong");
}

struct DctxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

EngineResult<Bytes> zstd_decompress(std::span<const uint8_t> compressed, uint64_t max_bytes) {
  std::unique_ptr<ZSTD_DCtx, DctxFree> dctx(ZSTD_createDCtx());
  if (!dctx) return make_err(decompress_error("out of memory"));
  Bytes out;
  Bytes chunk(ZSTD_DStreamOutSize());
  ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
  for (;;) {
    ZSTD_outBuffer buffer{chunk.data(), chunk.size(), 0};
    const size_t rc = ZSTD_decompressStream(dctx.get(), &buffer, &in);
    if (ZSTD_isError(rc)) return make_err(decompress_error(ZSTD_getErrorName(rc)));
    if (buffer.pos > max_bytes - out.size()) {
      return make_err(EngineError::backup("a backup blob decompresses to more than the " + std::to_string(max_bytes) +
                                          " bytes it should hold"));
    }
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(buffer.pos));
    const bool input_done = in.pos == in.size;
    if (rc == 0 && input_done) return out;
    if (input_done && buffer.pos < buffer.size) {
      return make_err(decompress_error("the compressed stream is cut short"));
    }
  }
}

}  // namespace

Bytes chacha20poly1305_seal(const BackupCipherKey& key, const Nonce& nonce, std::span<const uint8_t> associated_data,
                            std::span<const uint8_t> plaintext) {
  ensure_sodium();
  Bytes out(plaintext.size() + kTagBytes);
  unsigned long long out_len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &out_len, plaintext.data(), plaintext.size(),
                                            associated_data.data(), associated_data.size(), nullptr, nonce.data(),
                                            key.data());
  out.resize(static_cast<size_t>(out_len));
  return out;
}

std::optional<Bytes> chacha20poly1305_open(const BackupCipherKey& key, const Nonce& nonce,
                                           std::span<const uint8_t> associated_data,
                                           std::span<const uint8_t> ciphertext_and_tag) {
  ensure_sodium();
  if (ciphertext_and_tag.size() < kTagBytes) return std::nullopt;
  Bytes out(ciphertext_and_tag.size() - kTagBytes);
  unsigned long long out_len = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &out_len, nullptr, ciphertext_and_tag.data(),
                                                ciphertext_and_tag.size(), associated_data.data(),
                                                associated_data.size(), nonce.data(), key.data()) != 0) {
    return std::nullopt;
  }
  out.resize(static_cast<size_t>(out_len));
  return out;
}

EngineResult<Bytes> seal_blob(const BackupCipherKey& key, std::span<const uint8_t> plaintext) {
  ensure_sodium();
  // One buffer laid out as the sealed blob (nonce, compressed text, tag),
  // encrypted in place: a blob costs its plaintext and one sealed copy, not
  // the three intermediate copies of the plain form.
  Bytes sealed(kNonceBytes + ZSTD_compressBound(plaintext.size()) + kTagBytes);
  const size_t compressed = ZSTD_compress(sealed.data() + kNonceBytes, sealed.size() - kSealOverheadBytes,
                                          plaintext.data(), plaintext.size(), kBlobCompressionLevel);
  if (ZSTD_isError(compressed)) {
    return make_err(
        EngineError::backup(std::string("failed to zstd-compress a backup blob: ") + ZSTD_getErrorName(compressed)));
  }
  if (compressed > crypto_aead_chacha20poly1305_ietf_MESSAGEBYTES_MAX) {
    return make_err(EngineError::backup("failed to encrypt a backup blob: the blob is too large for one seal"));
  }
  uint8_t* nonce = sealed.data();
  base::fill_random(nonce, kNonceBytes);
  uint8_t* text = sealed.data() + kNonceBytes;
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(text, text + compressed, nullptr, text, compressed, nullptr, 0,
                                                     nullptr, nonce, key.data());
  sealed.resize(kNonceBytes + compressed + kTagBytes);
  return sealed;
}

namespace {

struct CctxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

EngineError compress_error(size_t code) {
  return EngineError::backup(std::string("failed to zstd-compress a backup blob: ") + ZSTD_getErrorName(code));
}

}  // namespace

EngineResult<uint64_t> seal_blob_streamed(const BackupCipherKey& key, std::span<const uint8_t> plaintext,
                                          const SealedSink& sink) {
  Nonce nonce;
  base::fill_random(nonce.data(), nonce.size());
  return seal_blob_streamed(key, nonce, plaintext, sink);
}

EngineResult<uint64_t> seal_blob_streamed(const BackupCipherKey& key, const Nonce& nonce,
                                          std::span<const uint8_t> plaintext, const SealedSink& sink) {
  static_assert(kSealPieceBytes % 64 == 0, "pieces end on ChaCha20 block boundaries");
  ensure_sodium();
  std::unique_ptr<ZSTD_CCtx, CctxFree> cctx(ZSTD_createCCtx());
  if (!cctx) return make_err(EngineError::backup("failed to zstd-compress a backup blob: out of memory"));
  for (size_t rc : {ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, kBlobCompressionLevel),
                    ZSTD_CCtx_setPledgedSrcSize(cctx.get(), plaintext.size())})
    if (ZSTD_isError(rc)) return make_err(compress_error(rc));

  // The Poly1305 key is the first 32 bytes of keystream block 0; the text is
  // encrypted from block 1 on.
  std::array<uint8_t, 64> block0{};
  crypto_stream_chacha20_ietf(block0.data(), block0.size(), nonce.data(), key.data());
  crypto_onetimeauth_poly1305_state mac;
  crypto_onetimeauth_poly1305_init(&mac, block0.data());
  sodium_memzero(block0.data(), block0.size());

  TQ_TRY(sink(nonce));
  Bytes piece(kSealPieceBytes);
  uint64_t ciphertext_bytes = 0;
  auto put_out = [&](size_t n) -> EngineStatus {
    if (n == 0) return {};
    const uint64_t counter = 1 + ciphertext_bytes / 64;
    if (counter > UINT32_MAX)
      return make_err(EngineError::backup("failed to encrypt a backup blob: the blob is too large for one seal"));
    crypto_stream_chacha20_ietf_xor_ic(piece.data(), piece.data(), n, nonce.data(), static_cast<uint32_t>(counter),
                                       key.data());
    crypto_onetimeauth_poly1305_update(&mac, piece.data(), n);
    ciphertext_bytes += n;
    return sink(std::span<const uint8_t>(piece.data(), n));
  };

  // Only a full piece may be followed by more, so every piece but the last
  // ends on a block boundary.
  ZSTD_inBuffer in{plaintext.data(), plaintext.size(), 0};
  size_t filled = 0;
  for (;;) {
    ZSTD_outBuffer out{piece.data(), piece.size(), filled};
    const size_t remaining = ZSTD_compressStream2(cctx.get(), &out, &in, ZSTD_e_end);
    if (ZSTD_isError(remaining)) return make_err(compress_error(remaining));
    filled = out.pos;
    if (remaining == 0) {
      TQ_TRY(put_out(filled));
      break;
    }
    if (filled == piece.size()) {
      TQ_TRY(put_out(filled));
      filled = 0;
    }
  }

  // No associated data; the text padded to 16 bytes, then both lengths.
  static constexpr uint8_t kZeros[16] = {};
  crypto_onetimeauth_poly1305_update(&mac, kZeros, (16 - ciphertext_bytes % 16) % 16);
  uint8_t lengths[16] = {};
  for (int i = 0; i < 8; ++i) lengths[8 + i] = static_cast<uint8_t>(ciphertext_bytes >> (8 * i));
  crypto_onetimeauth_poly1305_update(&mac, lengths, sizeof lengths);
  std::array<uint8_t, kTagBytes> tag{};
  crypto_onetimeauth_poly1305_final(&mac, tag.data());
  TQ_TRY(sink(tag));
  return kNonceBytes + ciphertext_bytes + kTagBytes;
}

EngineResult<Bytes> unseal_blob(const BackupCipherKey& key, std::span<const uint8_t> sealed) {
  if (sealed.size() < kSealOverheadBytes) {
    return make_err(EngineError::backup("blob is only " + std::to_string(sealed.size()) +
                                        " byte(s), too short to be a valid encrypted blob (need at least " +
                                        std::to_string(kSealOverheadBytes) + ")"));
  }
  Nonce nonce;
  std::copy_n(sealed.begin(), kNonceBytes, nonce.begin());
  auto opened = chacha20poly1305_open(key, nonce, {}, sealed.subspan(kNonceBytes));
  if (!opened) {
    return make_err(EngineError::backup(std::string(kDecryptFailedText)));
  }
  return std::move(*opened);
}

EngineResult<Bytes> open_blob(const BackupCipherKey& key, std::span<const uint8_t> sealed,
                              uint64_t max_plaintext_bytes) {
  TQ_ASSIGN_OR_RETURN(Bytes compressed, unseal_blob(key, sealed));
  return zstd_decompress(compressed, max_plaintext_bytes);
}

EngineResult<std::string> seal_sync_scope(const BackupCipherKey& key, std::span<const uint8_t> document) {
  TQ_ASSIGN_OR_RETURN(Bytes sealed, seal_blob(key, document));
  constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL;
  std::string text(sodium_base64_ENCODED_LEN(sealed.size(), kVariant), '\0');
  sodium_bin2base64(text.data(), text.size(), sealed.data(), sealed.size(), kVariant);
  text.resize(text.size() - 1);  // the terminating NUL
  return text;
}

std::optional<Bytes> decode_standard_base64(std::string_view base64) {
  ensure_sodium();
  // Padding is required: a length that is not a multiple of four is refused
  // before libsodium, which would accept it.
  if (base64.size() % 4 != 0) return std::nullopt;
  Bytes bytes(base64.size() / 4 * 3 + 3);
  size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(bytes.data(), bytes.size(), base64.data(), base64.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != base64.data() + base64.size()) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

EngineResult<Bytes> open_sync_scope(const BackupCipherKey& key, std::string_view base64) {
  std::optional<Bytes> sealed = decode_standard_base64(base64);
  if (!sealed) return make_err(EngineError::backup("a snapshot's sync scope is not valid Base64"));
  return open_blob(key, *sealed);
}

}  // namespace tq::backup
