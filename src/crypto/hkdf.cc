#include "crypto/hkdf.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace tq::crypto {

namespace {

struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};

// One HKDF run in the given OpenSSL mode. The inputs are fixed-size or
// bounded by the caller, so a failure here is a broken library and aborts
// rather than handing out a key that is not one.
void run_hkdf(int mode, ByteView salt, ByteView key, ByteView info, uint8_t* out, size_t length) {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
  if (kdf == nullptr) {
    std::fputs("[tavelquorn] OpenSSL has no HKDF\n", stderr);
    std::abort();
  }
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf));
  // OpenSSL takes non-const pointers in its parameter records but only reads them.
  static const uint8_t kEmpty = 0;
  auto ptr = [](ByteView v) { return const_cast<uint8_t*>(v.empty() ? &kEmpty : v.data()); };
  char digest[] = "SHA256";
  OSSL_PARAM params[6];
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ptr(key), key.size());
  if (mode != EVP_KDF_HKDF_MODE_EXPAND_ONLY) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, ptr(salt), salt.size());
  }
  if (mode != EVP_KDF_HKDF_MODE_EXTRACT_ONLY) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, ptr(info), info.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  if (!ctx || EVP_KDF_derive(ctx.get(), out, length, params) != 1) {
    std::fputs("[tavelquorn] HKDF-SHA256 failed\n", stderr);
    std::abort();
  }
}

}  // namespace

Secret32 hkdf_extract(ByteView salt, ByteView ikm) {
  Secret32 prk;
  run_hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, salt, ikm, {}, prk.data(), prk.size());
  return prk;
}

SecretBytes hkdf_expand(ByteView prk, ByteView info, size_t length) {
  if (length > 255 * 32) std::abort();
  SecretBytes out(length);
  if (length != 0) run_hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, {}, prk, info, out.data(), length);
  return out;
}

SecretBytes hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, size_t length) {
  const Secret32 prk = hkdf_extract(salt, ikm);
  return hkdf_expand(prk.view(), info, length);
}

Secret32 hkdf_sha256_32(ByteView salt, ByteView ikm, ByteView info) {
  const Secret32 prk = hkdf_extract(salt, ikm);
  Secret32 out;
  run_hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, {}, prk.view(), info, out.data(), out.size());
  return out;
}

Secret32 hmac_sha256(ByteView key, ByteView message) { return hkdf_extract(key, message); }

}  // namespace tq::crypto
