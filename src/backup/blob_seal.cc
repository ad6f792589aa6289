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

struct DctxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

EngineResult<Bytes> zstd_compress(std::span<const uint8_t> plaintext) {
  Bytes out(ZSTD_compressBound(plaintext.size()));
  const size_t n = ZSTD_compress(out.data(), out.size(), plaintext.data(), plaintext.size(), kBlobCompressionLevel);
  if (ZSTD_isError(n)) {
    return make_err(EngineError::backup(std::string("failed to zstd-compress a backup blob: ") + ZSTD_getErrorName(n)));
  }
  out.resize(n);
  return out;
}

EngineResult<Bytes> zstd_decompress(std::span<const uint8_t> compressed, uint64_t max_bytes) {
  std::unique_ptr<ZSTD_DCtx, DctxFree> dctx(ZSTD_createDCtx());
  if (!dctx) return make_err(EngineError::backup("failed to zstd-decompress a backup blob: out of memory"));
  Bytes out;
  Bytes chunk(ZSTD_DStreamOutSize());
  ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
  for (;;) {
    ZSTD_outBuffer buffer{chunk.data(), chunk.size(), 0};
    const size_t rc = ZSTD_decompressStream(dctx.get(), &buffer, &in);
    if (ZSTD_isError(rc)) {
      return make_err(
          EngineError::backup(std::string("failed to zstd-decompress a backup blob: ") + ZSTD_getErrorName(rc)));
    }
    if (buffer.pos > max_bytes - out.size()) {
      return make_err(EngineError::backup("a backup blob decompresses to more than the " + std::to_string(max_bytes) +
                                          " bytes it should hold"));
    }
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(buffer.pos));
    const bool input_done = in.pos == in.size;
    if (rc == 0 && input_done) return out;
    if (input_done && buffer.pos < buffer.size) {
      return make_err(EngineError::backup("failed to zstd-decompress a backup blob: the compressed stream is cut short"));
    }
  }
}

}  // namespace

Bytes chacha20poly1305_seal(const BackupKey& key, const Nonce& nonce, std::span<const uint8_t> associated_data,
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

std::optional<Bytes> chacha20poly1305_open(const BackupKey& key, const Nonce& nonce,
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

EngineResult<Bytes> seal_blob(const BackupKey& key, std::span<const uint8_t> plaintext) {
  TQ_ASSIGN_OR_RETURN(Bytes compressed, zstd_compress(plaintext));
  if (compressed.size() > crypto_aead_chacha20poly1305_ietf_MESSAGEBYTES_MAX) {
    return make_err(EngineError::backup("failed to encrypt a backup blob: the blob is too large for one seal"));
  }
  Nonce nonce;
  base::fill_random(nonce.data(), nonce.size());
  Bytes sealed = chacha20poly1305_seal(key, nonce, {}, compressed);
  sealed.insert(sealed.begin(), nonce.begin(), nonce.end());
  return sealed;
}

EngineResult<Bytes> unseal_blob(const BackupKey& key, std::span<const uint8_t> sealed) {
  if (sealed.size() < kSealOverheadBytes) {
    return make_err(EngineError::backup("a backup blob of " + std::to_string(sealed.size()) +
                                        " byte(s) is shorter than the 28 bytes of nonce and tag every blob has"));
  }
  Nonce nonce;
  std::copy_n(sealed.begin(), kNonceBytes, nonce.begin());
  auto opened = chacha20poly1305_open(key, nonce, {}, sealed.subspan(kNonceBytes));
  if (!opened) {
    return make_err(EngineError::backup(
        "a backup blob failed authentication: it was sealed with another key or has been altered"));
  }
  return std::move(*opened);
}

EngineResult<Bytes> open_blob(const BackupKey& key, std::span<const uint8_t> sealed, uint64_t max_plaintext_bytes) {
  TQ_ASSIGN_OR_RETURN(Bytes compressed, unseal_blob(key, sealed));
  return zstd_decompress(compressed, max_plaintext_bytes);
}

EngineResult<std::string> seal_sync_scope(const BackupKey& key, std::span<const uint8_t> document) {
  TQ_ASSIGN_OR_RETURN(Bytes sealed, seal_blob(key, document));
  constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL;
  std::string text(sodium_base64_ENCODED_LEN(sealed.size(), kVariant), '\0');
  sodium_bin2base64(text.data(), text.size(), sealed.data(), sealed.size(), kVariant);
  text.resize(text.size() - 1);  // the terminating NUL
  return text;
}

EngineResult<Bytes> open_sync_scope(const BackupKey& key, std::string_view base64) {
  ensure_sodium();
  Bytes sealed(base64.size() / 4 * 3 + 3);
  size_t sealed_len = 0;
  if (sodium_base642bin(sealed.data(), sealed.size(), base64.data(), base64.size(), nullptr, &sealed_len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return make_err(EngineError::backup("a snapshot's sync scope is not valid Base64"));
  }
  sealed.resize(sealed_len);
  return open_blob(key, sealed);
}

}  // namespace tq::backup
