// The recovery phrase and what hangs on it: the conversion between 32 bytes
// of recovery entropy and 24 BIP-39 English words (the entropy and the first
// byte of its SHA-256, 11 bits a word), the two keys derived from the entropy
// and the account id (the recovery agreement key, to which every vault key
// version is wrapped, and the recovery signing key of the roster's first
// entries), opening a recovery blob (key_wraps.h), and the six team
// verification words people compare for an organisation member. Pure;
// touches nothing; entropy and derived secrets are wiped.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "account/crypto_error.h"
#include "account/key_derivation.h"
#include "base/result.h"
#include "crypto/sha256.h"

namespace tq::account {

using RecoveryEntropy = crypto::Secret32;

// 24 words in phrase order. Cannot fail.
std::vector<std::string> entropy_to_phrase(const RecoveryEntropy& entropy);

// The entropy of a typed phrase: split at Unicode white space, each word
// lower-cased. Failures (kind kPhrase): "expected 24 words, got N",
// "\"<word>\" is not a recovery word", "the words don't check out; one is
// probably mistyped".
Result<RecoveryEntropy, CryptoError> phrase_to_entropy(std::string_view phrase);

// The recovery agreement public key (the account's recovery-pub).
PublicKey32 derive_recovery_key(const RecoveryEntropy& entropy, std::string_view account_id);
// The recovery signing key (seed and public key).
crypto::Ed25519SigningKey derive_recovery_sign_key(const RecoveryEntropy& entropy, std::string_view account_id);

// The vault key of an 84-byte recovery blob: "not a recovery blob", "bad
// encapsulated key", "wrong recovery phrase, or the blob was altered" (kind
// kUnwrap); "recovery key", "vault key must be 32 bytes" (kind kMalformed).
Result<VaultKey, CryptoError> open_recovery_blob(crypto::ByteView blob, std::string_view account_id,
                                                 int32_t key_version, const RecoveryEntropy& entropy);

// Six words from the SHA-256 of: team context, organisation id, account,
// base64url genesis hash (one a line).
std::array<std::string, 6> team_words(std::string_view org_id, std::string_view account,
                                      const crypto::Digest32& genesis_hash);

}  // namespace tq::account
