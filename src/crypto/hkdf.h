// HKDF with SHA-256 (RFC 5869): the extract and expand steps on their own
// (HPKE's labelled forms need them apart) and the two together. Outputs are
// secrets. Pure; touches nothing.
#pragma once

#include <cstddef>

#include "crypto/bytes.h"
#include "crypto/secret.h"

namespace tq::crypto {

// PRK = HMAC-SHA256(salt, ikm); an empty salt is the RFC's 32 zero bytes.
Secret32 hkdf_extract(ByteView salt, ByteView ikm);

// length bytes of output keying material from a 32-byte PRK; length is at
// most 255 * 32 (a longer request is a programming fault and aborts).
SecretBytes hkdf_expand(ByteView prk, ByteView info, size_t length);

// Extract, then expand.
SecretBytes hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, size_t length);

// The common 32-byte case.
Secret32 hkdf_sha256_32(ByteView salt, ByteView ikm, ByteView info);

// HMAC-SHA256 (RFC 2104) of message under a non-empty key: the extract step
// is exactly that MAC with the salt as its key.
Secret32 hmac_sha256(ByteView key, ByteView message);

}  // namespace tq::crypto
