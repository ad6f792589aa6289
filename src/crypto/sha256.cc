/*
 * Hashes a whole string with one call to OpenSSL's SHA256, and pieces through an EVP context that
 * lives as long as its stream.
 */
#include "crypto/sha256.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace tq::crypto {

Digest32 sha256_digest(ByteView bytes) {
  Digest32 out{};
  SHA256(bytes.data(), bytes.size(), out.data());
  return out;
}

std::string sha256_hex(ByteView bytes) { return to_hex(sha256_digest(bytes)); }

struct Sha256Stream::State {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(context); }
};

Sha256Stream::Sha256Stream() : state_(new State) { EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr); }

Sha256Stream::~Sha256Stream() { delete state_; }

void Sha256Stream::update(ByteView bytes) { EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()); }

std::string Sha256Stream::finish_hex() {
  Digest32 out{};
  unsigned int length = 0;
  // Finalising ends the context and nothing initialises it again, so no update or second finish
  // may follow.
  EVP_DigestFinal_ex(state_->context, out.data(), &length);
  return to_hex(out);
}

}  // namespace tq::crypto
