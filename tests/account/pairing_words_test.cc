// The words people compare and the small wire texts of the account layer:
// bits read as BIP-39 words, the pairing words as both computers work them
// out (expected words computed apart, with Python's hashlib over the
// published list), the numbered layout, the signed statement texts and the
// wrapped key items.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "account/key_wraps.h"
#include "account/labels.h"
#include "account/pairing_words.h"
#include "account/signed_text.h"
#include "account/word_list.h"
#include "account/wire_fields.h"
#include "account/wrapped_key_items.h"
#include "account_pages/page_text.h"
#include "crypto/base64url.h"
#include "crypto/bytes.h"
#include "crypto/ed25519.h"
#include "crypto/x25519.h"

namespace tq::account {
namespace {

template <size_t N>
std::array<uint8_t, N> filled(uint8_t value) {
  std::array<uint8_t, N> out{};
  out.fill(value);
  return out;
}

template <size_t N>
std::array<uint8_t, N> counting(uint8_t from) {
  std::array<uint8_t, N> out{};
  // The cast wraps past 255. As used below, counting<32>(32) gives the bytes 32 to 63.
  for (size_t i = 0; i < N; ++i) out[i] = static_cast<uint8_t>(from + i);
  return out;
}

// The two numbers are a half-open range of word positions, not of bits or bytes, and bits left
// over after the last word are ignored. For 00 3f fe the first 11 bits are 00000000001, which is
// 1, the next 11 are all ones, which is 2047, and the last two bits go unread. The range 1 to 2
// yields the second word alone.
TEST(WordIndices, ElevenBitsMostSignificantFirst) {
  struct Case {
    std::vector<uint8_t> bytes;
    size_t first, last;
    std::vector<uint16_t> want;
  };
  const std::vector<Case> cases = {
      {{0xff, 0xe0}, 0, 1, {2047}},
      {{0x00, 0x20}, 0, 1, {1}},
      {{0x00, 0x3f, 0xfe}, 0, 2, {1, 2047}},
      {{0x00, 0x3f, 0xfe}, 1, 2, {2047}},
      {{0x80, 0x10, 0x02}, 0, 2, {1024, 1024}},
      {{0x12, 0x34}, 0, 0, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(word_indices(c.bytes, c.first, c.last), c.want);
  }
  const std::vector<uint16_t> indices = {0, 1, 2047};
  EXPECT_EQ(indices_to_words(indices), (std::vector<std::string>{"abandon", "ability", "zoo"}));
}

// The wanted words are fixed, so any change to the pairing input or to how words are read from it
// fails here, even if both computers in the test below would still agree with each other.
struct PairingCase {
  Fingerprint16 fingerprint;
  PublicKey32 sign_public;
  PublicKey32 agree_public;
  PairingWords want;
};

TEST(PairingWords, KnownInputsGiveKnownWords) {
  Fingerprint16 one{};
  // A fingerprint with a single non-zero byte, the last, still gives words; the refusal tested
  // below must not go by the leading bytes.
  one[15] = 1;
  const std::vector<PairingCase> cases = {
      {counting<16>(1), filled<32>(0x11), filled<32>(0x22), {"project", "rabbit", "share", "dish", "gold", "energy"}},
      {filled<16>(0xff), counting<32>(0), counting<32>(32), {"spare", "quantum", "often", "width", "wolf", "clown"}},
      {one, filled<32>(0), filled<32>(0), {"soap", "home", "luxury", "depend", "have", "same"}},
  };
  for (const PairingCase& c : cases) {
    auto words = pairing_words(c.fingerprint, c.sign_public, c.agree_public);
    ASSERT_TRUE(words.ok()) << words.error().text;
    EXPECT_EQ(*words, c.want);
  }
  // The fingerprint and two keys take 16 + 32 + 32 = 80 bytes, which leaves 10 for the rest of the
  // input.
  EXPECT_EQ(pairing_input(counting<16>(1), filled<32>(0x11), filled<32>(0x22)).size(), 90u);
}

// Words made from an absent fingerprint would look as good as real ones to the people comparing
// them, so the call has to fail instead.
TEST(PairingWords, AMissingFingerprintIsRefusedNotTurnedIntoWords) {
  auto words = pairing_words(Fingerprint16{}, filled<32>(0x11), filled<32>(0x22));
  ASSERT_FALSE(words.ok());
  EXPECT_EQ(words.error().kind, CryptoError::Kind::kMalformed);
  EXPECT_EQ(words.error().text, "The vault's fingerprint is missing, so no pairing words can be worked out.");
}

// The new computer works from the fingerprint the service reports and its
// own keys; the approver from its newest vault key and the base64url keys
// the device list gives. Both must land on the same words, and a change of
// any one byte on either side must show.
TEST(PairingWords, BothComputersAgreeAndAnyChangedByteShows) {
  const VaultKey vault{crypto::random_secret32(), 3};
  const crypto::Ed25519SigningKey signing(crypto::random_secret32());
  const Secret32 agree_secret = crypto::random_secret32();
  const PublicKey32 agree_public = crypto::x25519_public(agree_secret);

  // The new computer: the fingerprint arrives as base64url.
  const std::string reported = crypto::encode_base64url(vault_key_fingerprint(vault.key));
  const auto service_fingerprint = decode_exact<16>(reported);
  ASSERT_TRUE(service_fingerprint);
  auto mine = pairing_words(*service_fingerprint, signing.public_key(), agree_public);
  ASSERT_TRUE(mine.ok());

  // The approver: its own key's fingerprint, the listed keys.
  const auto listed_sign = decode_exact<32>(crypto::encode_base64url(signing.public_key()));
  const auto listed_agree = decode_exact<32>(crypto::encode_base64url(agree_public));
  ASSERT_TRUE(listed_sign && listed_agree);
  // The approver computes the fingerprint from its own vault key and takes no reported value. A
  // fingerprint reported wrongly to the new computer therefore shows up as different words.
  auto theirs = pairing_words(vault_key_fingerprint(vault.key), *listed_sign, *listed_agree);
  ASSERT_TRUE(theirs.ok());
  EXPECT_EQ(*mine, *theirs);

  // Part 0 is the fingerprint, 1 the signing key, 2 the agreement key. The first and last byte of
  // each are tried, six changes in all, which would catch an input cut short at either end.
  for (size_t part = 0; part < 3; ++part) {
    const size_t width = part == 0 ? 16 : 32;
    for (size_t at : {size_t{0}, width - 1}) {
      // Copied afresh each time, so that a single bit differs from the original inputs.
      Fingerprint16 fingerprint = vault_key_fingerprint(vault.key);
      PublicKey32 sign_public = signing.public_key();
      PublicKey32 agree = agree_public;
      uint8_t* bytes = part == 0 ? fingerprint.data() : part == 1 ? sign_public.data() : agree.data();
      bytes[at] ^= 0x01;
      auto changed = pairing_words(fingerprint, sign_public, agree);
      ASSERT_TRUE(changed.ok());
      // Six words of 11 bits carry 66 bits, so a chance match between random inputs is too rare to
      // make this test unsteady.
      EXPECT_NE(*changed, *mine) << "part " << part << " byte " << at;
    }
  }
}

TEST(PhraseLines, NumberedLinesOfSix) {
  std::vector<std::string> words;
  // The first 24 words of the list, looked up one at a time through a list of one index.
  for (uint16_t i = 0; i < 24; ++i) words.push_back(indices_to_words(std::vector<uint16_t>{i})[0]);
  const std::string layout = account_pages::phrase_lines(words);
  // Numbers are right-aligned to two places and words padded to 12 characters, so the columns line
  // up for one-digit and two-digit numbers alike. The last word of a row gets no padding and the
  // text has no closing line feed; the phrase file adds its own.
  EXPECT_EQ(layout,
            " 1. abandon      2. ability      3. able         4. about        5. above        6. absent\n"
            " 7. absorb       8. abstract     9. absurd      10. abuse       11. access      12. accident\n"
            "13. account     14. accuse      15. achieve     16. acid        17. acoustic    18. acquire\n"
            "19. across      20. act         21. action      22. actor       23. actress     24. actual");

  // A seventh word opens a second row, which stays short.
  const std::vector<std::string> seven = {"zoo", "zone", "zero", "youth", "young", "you", "yellow"};
  EXPECT_EQ(account_pages::phrase_lines(seven),
            " 1. zoo          2. zone         3. zero         4. youth        5. young        6. you\n"
            " 7. yellow");
  EXPECT_EQ(account_pages::phrase_lines(std::vector<std::string>{}), "");
}

// A signature covers exact bytes, so signer and verifier must build the same text down to the line
// feeds, with none at the end. The differing first lines keep a signature over one statement from
// passing for the other.
TEST(SignedTexts, EnrolmentAndRecoveryStatements) {
  const PublicKey32 sign_public = filled<32>(0x11);
  const PublicKey32 agree_public = filled<32>(0x22);
  // The second row is the SHA-256 of abc in hex, so the first argument goes in hashed and not as
  // it is. The keys follow in base64url without padding, 43 characters each.
  EXPECT_EQ(enroll_signing_text("abc", sign_public, agree_public),
            "TQ enroll\n"
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n"
            "ERERERERERERERERERERERERERERERERERERERERERE\n"
            "IiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiI");
  EXPECT_EQ(recover_signing_text("01HZY3K8Q2V7T9W4X6N5M3B2C1", std::string(64, 'a'), 12),
            "TQ recovered\n01HZY3K8Q2V7T9W4X6N5M3B2C1\n" + std::string(64, 'a') + "\n12");
  const std::vector<uint8_t> hex_case = {0x00, 0xab};
  // Each byte gives two digits, so leading zeros are kept.
  EXPECT_EQ(crypto::to_hex(hex_case), "00ab");
}

TEST(WrappedKeyItems, EveryHeldVersionAscendingEachOpeningForTheRecipient) {
  const std::string account_id = "01HZY3K8Q2V7T9W4X6N5M3B2C1";
  const Secret32 sender_secret = crypto::random_secret32();
  const crypto::Ed25519SigningKey recipient_signing(crypto::random_secret32());
  const Secret32 recipient_secret = crypto::random_secret32();
  const PublicKey32 recipient_agree = crypto::x25519_public(recipient_secret);
  // The recipient's id is the hex SHA-256 of its signing key, while the sealing itself uses the
  // separate agreement key.
  const std::string recipient_id = crypto::sha256_hex(recipient_signing.public_key());
  const PublicKey32 recovery_public = crypto::x25519_public(crypto::random_secret32());

  VaultKeyMap held;
  // Version 2 goes in before 1, so the ascending order checked below can't come from the order of
  // insertion.
  held[2] = crypto::random_secret32();
  held[1] = crypto::random_secret32();
  auto items = wrapped_key_items(
      held, {account_id, recovery_public, recipient_id, recipient_agree, sender_secret});
  ASSERT_TRUE(items.ok()) << items.error().text;
  ASSERT_EQ(items->size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const auto& item = (*items)[i];
    ASSERT_EQ(item.size(), 2u);
    // The order of members in the object is part of what is checked: key_version comes first.
    EXPECT_EQ(item.begin().key(), "key_version");
    EXPECT_EQ(item["key_version"], static_cast<int>(i + 1));
    const std::string blob_text = item["blob"];
    EXPECT_EQ(blob_text.find('='), std::string::npos);
    auto blob = crypto::decode_base64url(blob_text);
    ASSERT_TRUE(blob);
    // The recipient opens with its own secret and the sender's public key, the mirror image of the
    // sealing. Account, version and signing key are passed as well, and version i + 1 must open to
    // the held key of that version.
    auto opened = unwrap_vault_key(*blob, account_id, static_cast<int32_t>(i + 1), recipient_secret.view(),
                                   recipient_signing.public_key(), crypto::x25519_public(sender_secret));
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    // A plain truth check, so a failure does not print key bytes into the test log.
    EXPECT_TRUE(opened->vault_key.key == held.at(static_cast<int32_t>(i + 1)));
  }

  // A recipient key that cannot be agreed with ends the list with the
  // sealing failure.
  const PublicKey32 zero_agree{};
  // The call fails as a whole, so a caller never gets a list with some versions left out.
  auto refused = wrapped_key_items(held, {account_id, recovery_public, recipient_id, zero_agree, sender_secret});
  EXPECT_FALSE(refused.ok());
}

}  // namespace
}  // namespace tq::account
