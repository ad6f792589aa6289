/*
 * Turns recovery entropy into a 24-word phrase and back, and derives from it the secrets that open
 * a recovery blob and sign roster entries. A typed phrase is split, looked up word by word and
 * packed into 33 bytes, whose last byte must match the digest of the first 32. The entropy, the
 * account id and a label then feed one HKDF helper. Team words reuse the index-to-word step on a
 * digest of joined text lines.
 */
#include "account/recovery_phrase.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "account/bip39_english.h"
#include "account/key_wraps.h"
#include "account/labels.h"
#include "account/signed_text.h"
#include "account/word_list.h"
#include "crypto/base64url.h"
#include "crypto/hkdf.h"
#include "crypto/hpke.h"

namespace tq::account {

namespace {

using crypto::bytes_of;

// The label separates the uses of one phrase, and the account id gives the same entropy other
// secrets in another account. Changing how either enters would leave blobs already sealed to the
// old key unopenable.
Secret32 derive_from_entropy(const RecoveryEntropy& entropy, std::string_view account_id, std::string_view label) {
  return crypto::hkdf_sha256_32(bytes_of(account_id), entropy.view(), bytes_of(label));
}

// The word in lower case: ASCII letters directly, anything else through
// ICU's full case mapping (such a word is never in the list, but the
// refusal quotes it lower-cased).
std::string lower_case(std::string word) {
  bool ascii = true;
  for (char& c : word) {
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (ascii) return word;
  std::string lowered;
  icu::UnicodeString::fromUTF8(word).toLower(icu::Locale::getRoot()).toUTF8String(lowered);
  crypto::wipe(word.data(), word.size());
  return lowered;
}

// Words at Unicode white space, runs counting as one separator, each
// lower-cased.
std::vector<std::string> split_words(std::string_view phrase) {
  std::vector<std::string> words;
  std::string current;
  int32_t i = 0;
  const auto length = static_cast<int32_t>(phrase.size());
  while (i < length) {
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(phrase.data(), i, length, c);
    // U8_NEXT gives a negative value for ill-formed UTF-8. Such bytes are kept as part of the word
    // and not taken as a separator.
    if (c >= 0 && u_isUWhiteSpace(c)) {
      if (!current.empty()) words.push_back(lower_case(std::move(current)));
      current.clear();
      continue;
    }
    current.append(phrase.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
  }
  if (!current.empty()) words.push_back(lower_case(std::move(current)));
  return words;
}

// Writes an 11-bit value at bit offset 11 * i of out, most significant first.
void put_index(uint8_t* out, size_t i, uint32_t index) {
  // Bits are only ORed in, so out must start zeroed. For i = 1 the top bit of the index lands at
  // bit 11, which is byte 1 with mask 0x80 >> 3 = 0x10.
  for (size_t bit = 0; bit < 11; ++bit) {
    if ((index >> (10 - bit)) & 1) {
      const size_t at = i * 11 + bit;
      out[at / 8] |= static_cast<uint8_t>(0x80 >> (at % 8));
    }
  }
}

}  // namespace

std::vector<std::string> entropy_to_phrase(const RecoveryEntropy& entropy) {
  crypto::SecretArray<33> bits;
  std::copy(entropy.data(), entropy.data() + 32, bits.data());
  // 32 bytes and one checksum byte make 264 bits, exactly 24 words of 11 bits.
  bits[32] = crypto::sha256_digest(entropy.view())[0];
  return indices_to_words(word_indices(bits.view(), 0, 24));
}

Result<RecoveryEntropy, CryptoError> phrase_to_entropy(std::string_view phrase) {
  std::vector<std::string> words = split_words(phrase);
  auto wipe_words = [&] {
    for (auto& w : words) crypto::wipe(w.data(), w.size());
  };
  if (words.size() != 24) {
    const size_t n = words.size();
    wipe_words();
    return make_err(CryptoError::phrase("expected 24 words, got " + std::to_string(n)));
  }
  crypto::SecretArray<33> bits;
  for (size_t i = 0; i < words.size(); ++i) {
    const auto index = bip39_index(words[i]);
    if (!index) {
      // The message quotes the word, so it must be built before the words are wiped.
      CryptoError error = CryptoError::phrase("\"" + words[i] + "\" is not a recovery word");
      wipe_words();
      return make_err(std::move(error));
    }
    put_index(bits.data(), i, static_cast<uint32_t>(*index));
  }
  wipe_words();
  RecoveryEntropy entropy(bits.view().first(32));
  // The last word starts at bit 253, so it carries the last 3 bits of entropy and all 8 checksum
  // bits. A mistyped word that is itself in the list is caught here with high probability, not
  // with certainty.
  if (crypto::sha256_digest(entropy.view())[0] != bits[32]) {
    return make_err(CryptoError::phrase("the words don't check out; one is probably mistyped"));
  }
  return entropy;
}

PublicKey32 derive_recovery_key(const RecoveryEntropy& entropy, std::string_view account_id) {
  return crypto::x25519_public(derive_from_entropy(entropy, account_id, kRecoveryAgreementLabel));
}

crypto::Ed25519SigningKey derive_recovery_sign_key(const RecoveryEntropy& entropy, std::string_view account_id) {
  return crypto::Ed25519SigningKey(derive_from_entropy(entropy, account_id, kRecoverySigningLabel));
}

Result<VaultKey, CryptoError> open_recovery_blob(crypto::ByteView blob, std::string_view account_id,
                                                 int32_t key_version, const RecoveryEntropy& entropy) {
  // The size test comes first because the slices below rely on it: 4 bytes of magic, 32 of
  // encapsulated key, and the remaining 48 of 84 are the sealed vault key.
  if (blob.size() != kRecoveryBlobBytes || crypto::text_of(blob.first(4)) != kRecoveryBlobMagic) {
    return make_err(CryptoError::unwrap("not a recovery blob"));
  }
  const auto enc = crypto::public_key_from(blob.subspan(4, 32));
  if (!enc) return make_err(CryptoError::unwrap("bad encapsulated key"));
  const Secret32 secret = derive_from_entropy(entropy, account_id, kRecoveryAgreementLabel);
  // HPKE authenticates this data, so the account id and key version must be those the blob was
  // sealed with, or opening fails as if the phrase were wrong.
  const std::string aad = recovery_wrap_associated_data(account_id, key_version);
  auto opened = crypto::hpke_open_base(*enc, secret, bytes_of(kRecoveryWrapLabel), bytes_of(aad), blob.subspan(36));
  if (!opened.ok()) {
    if (opened.error() == crypto::HpkeError::kBadEncapsulatedKey) {
      return make_err(CryptoError::unwrap("bad encapsulated key"));
    }
    return make_err(CryptoError::unwrap("wrong recovery phrase, or the blob was altered"));
  }
  if (opened->size() != 32) return make_err(CryptoError::malformed("vault key must be 32 bytes"));
  return VaultKey{Secret32(opened->view()), key_version};
}

std::array<std::string, 6> team_words(std::string_view org_id, std::string_view account,
                                      const crypto::Digest32& genesis_hash) {
  const std::string text =
      join_lines({kTeamWordsContext, org_id, account, crypto::encode_base64url(genesis_hash)});
  const crypto::Digest32 digest = crypto::sha256_digest(bytes_of(text));
  // Six words show 66 bits of the digest. People comparing them need the same organisation id,
  // account and genesis hash on each side to get the same words.
  const std::vector<std::string> words = indices_to_words(word_indices(digest, 0, 6));
  std::array<std::string, 6> out;
  std::copy(words.begin(), words.end(), out.begin());
  return out;
}

}  // namespace tq::account
