// Studio backup objects around a body of the fuzzer's choosing: the header
// and the cipher as the sealing code writes them, but the body (framing,
// padding, payload) left exactly as the input gives it, so the readers'
// unpacking and decoding are reached past the tag.
#pragma once

#include <string_view>

#include "account/key_derivation.h"
#include "crypto/aead.h"
#include "studio/sealed_object.h"

namespace tq::fuzz {

inline account::VaultKey studio_fuzz_key(int32_t version) {
  account::VaultKey key;
  key.version = version;
  for (size_t i = 0; i < 32; ++i) key.key[i] = static_cast<uint8_t>(version * 31 + i);
  return key;
}

inline studio::Salt16 studio_fuzz_salt() {
  studio::Salt16 salt{};
  salt[0] = 7;
  return salt;
}

// magic | version | salt | nonce | AEAD(body) with header + extra as data.
inline studio::Bytes seal_raw_body(std::string_view magic, const account::VaultKey& key,
                                   const crypto::Secret32& object_key, studio::ByteView extra, studio::ByteView body) {
  studio::Bytes sealed(magic.begin(), magic.end());
  studio::append_u32(sealed, static_cast<uint32_t>(key.version));
  const auto salt = studio_fuzz_salt();
  sealed.insert(sealed.end(), salt.begin(), salt.end());
  crypto::AeadNonce nonce{};
  sealed.insert(sealed.end(), nonce.begin(), nonce.end());
  studio::Bytes associated(sealed);
  associated.insert(associated.end(), extra.begin(), extra.end());
  const auto ciphertext = crypto::aead_seal(object_key, nonce, associated, body);
  sealed.insert(sealed.end(), ciphertext.begin(), ciphertext.end());
  return sealed;
}

}  // namespace tq::fuzz
