// The sealed form shared by every studio backup object: the body packed
// (zstd when it shrinks, framed, padded to hide its size) and sealed with
// ChaCha20-Poly1305 under a key derived from one of the account's vault keys
// and a fresh salt. Layout, big-endian:
//   magic (4) | key version (4) | salt (16) | nonce (12) | ciphertext | tag (16)
// The 36-byte header is authenticated together with the caller's extra
// associated data, so an object never opens under another kind, name or
// number. One format of the sealed-object layer, in the studio's words. Pure
// functions of their arguments and the random source; derived keys are wiped
// when an operation ends.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "account/key_derivation.h"
#include "base/result.h"
#include "crypto/bytes.h"
#include "crypto/sealed_object.h"

namespace tq::studio {

using crypto::ByteView;
using crypto::Bytes;
using Salt16 = crypto::Salt16;

inline constexpr size_t kObjectHeaderBytes = 36;
inline constexpr size_t kMinObjectBytes = kObjectHeaderBytes + 16;

// The sealed-object format of the kind with this magic.
crypto::SealedFormat object_format(std::string_view magic);

// A body packed for sealing: form byte, payload length, payload, then zero
// padding to 1 to 3 more units than the framed length needs (units of 4,096
// bytes below a 65,532-byte payload, of 65,536 above).
Result<Bytes, std::string> pack_body(ByteView plaintext);
// The payload of a packed body, never more than `limit` bytes however long
// the body claims it is.
Result<Bytes, std::string> unpack_body(ByteView body, size_t limit);

// The header's key version (the caller checked there are 8 bytes).
uint32_t object_key_version(ByteView sealed);
Salt16 object_salt(ByteView sealed);
// The vault key with the header's version, or "this backup was made with a
// key this computer does not have (version N)".
Result<const account::VaultKey*, std::string> key_for_object(std::span<const account::VaultKey> keys,
                                                             ByteView sealed);

// Derives the object's key from the vault key and the salt.
using ObjectKeyDeriver = crypto::Secret32 (*)(const crypto::Secret32& vault_key, const Salt16& salt,
                                               std::string_view account_id, std::string_view context);

// Seals plaintext: draws the salt and nonce, derives the object key through
// `derive` (with `context` passed on), packs and encrypts with the header and
// `extra_data` as associated data.
Result<Bytes, std::string> seal_object(std::string_view magic, const account::VaultKey& key, ObjectKeyDeriver derive,
                                       std::string_view account_id, std::string_view context, ByteView extra_data,
                                       ByteView plaintext);
// Opens an object with this magic of at least 52 bytes under the given
// object key and unpacks its body with `limit`.
Result<Bytes, std::string> open_object(std::string_view magic, const crypto::Secret32& object_key, ByteView sealed,
                                       ByteView extra_data, size_t limit);

// Big-endian helpers the associated data of the kinds is built with.
void append_u32(Bytes& out, uint32_t value);
void append_u64(Bytes& out, uint64_t value);

}  // namespace tq::studio
