/*
 * Joins the label, fingerprint and two public keys into one fixed-size input, hashes it and turns
 * the start of the digest into six words.
 */
#include "account/pairing_words.h"

#include <algorithm>

#include "account/labels.h"
#include "account/word_list.h"
#include "crypto/sha256.h"

namespace tq::account {

// The copies below have no bounds check of their own. The label must be exactly 10 bytes, since 10
// + 16 + 32 + 32 = 90.
static_assert(kPairingWordsLabel.size() + 16 + 32 + 32 == kPairingInputBytes);

std::array<uint8_t, kPairingInputBytes> pairing_input(const Fingerprint16& fingerprint, const PublicKey32& sign_public,
                                                      const PublicKey32& agree_public) {
  std::array<uint8_t, kPairingInputBytes> input{};
  auto at = std::copy(kPairingWordsLabel.begin(), kPairingWordsLabel.end(), input.begin());
  at = std::copy(fingerprint.begin(), fingerprint.end(), at);
  at = std::copy(sign_public.begin(), sign_public.end(), at);
  std::copy(agree_public.begin(), agree_public.end(), at);
  return input;
}

Result<PairingWords, CryptoError> pairing_words(const Fingerprint16& fingerprint, const PublicKey32& sign_public,
                                                const PublicKey32& agree_public) {
  if (std::all_of(fingerprint.begin(), fingerprint.end(), [](uint8_t b) { return b == 0; })) {
    return make_err(CryptoError::malformed("The vault's fingerprint is missing, so no pairing words can be worked out."));
  }
  const crypto::Digest32 digest = crypto::sha256_digest(pairing_input(fingerprint, sign_public, agree_public));
  // Six words of 11 bits each take the first 66 bits. The count must stay equal to the size of
  // PairingWords, because the copy below writes every word it is given.
  const std::vector<std::string> words = indices_to_words(word_indices(digest, 0, 6));
  PairingWords out;
  std::copy(words.begin(), words.end(), out.begin());
  return out;
}

}  // namespace tq::account
