// ChaCha20-Poly1305 (IETF, RFC 8439) sealed piece by piece, from its ChaCha20
// and Poly1305 parts (section 2.8), so that a long text is encrypted as it is
// produced; the ciphertext and tag equal aead_seal's over the whole text.
// Holds the key and the authenticator's state, wiped when it ends; touches
// nothing else.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "crypto/aead.h"
#include "crypto/bytes.h"
#include "crypto/secret.h"

namespace tq::crypto {

class AeadSealStream {
 public:
  AeadSealStream(const Secret32& key, const AeadNonce& nonce, ByteView associated_data);
  ~AeadSealStream();
  AeadSealStream(const AeadSealStream&) = delete;
  AeadSealStream& operator=(const AeadSealStream&) = delete;

  // Encrypts the next piece where it lies. Every piece but the last is a
  // whole number of 64-byte blocks; false, with nothing encrypted, for a
  // piece after one that was not, or one that would carry the text past
  // kAeadMaxPlaintextBytes.
  bool encrypt(std::span<uint8_t> piece);

  // The tag over everything encrypted; the stream takes no piece after it.
  AeadTag finish();

 private:
  struct Mac;
  Secret32 key_;
  AeadNonce nonce_;
  std::unique_ptr<Mac> mac_;
  uint64_t associated_bytes_ = 0;
  uint64_t text_bytes_ = 0;
};

}  // namespace tq::crypto
