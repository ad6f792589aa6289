// The three wraps: each opens only for the recipient, sender, account,
// version and ids it was made for, with the documented refusal texts, and
// length checks come before any key is used.
#include <gtest/gtest.h>

#include "account/key_wraps.h"
#include "account/recovery_phrase.h"
#include "crypto/sha256.h"

namespace tq::account {
namespace {

using crypto::Bytes;
using crypto::random_secret32;

// The two key pairs are drawn independently. Wraps are sealed to the agreement key, while the id
// comes from the signing key, so opening a vault key wrap needs both from the same device.
struct Device {
  crypto::Ed25519SigningKey signing{random_secret32()};
  Secret32 agree = random_secret32();
  PublicKey32 agree_public() const { return crypto::x25519_public(agree); }
  std::string id() const { return crypto::sha256_hex(signing.public_key()); }
};

std::string error_text(const CryptoError& e) { return e.display(); }

TEST(VaultKeyWrap, OpensForItsRecipientOnly) {
  const Device sender, recipient, stranger;
  const VaultKey vault{random_secret32(), 4};
  PublicKey32 recovery_pub{};
  // The recovery public key is just carried along inside the wrap, so a fixed pattern serves as
  // well as a real key.
  recovery_pub.fill(0x42);
  auto wrap = wrap_vault_key(vault, recovery_pub, "acct", recipient.id(), recipient.agree_public(), sender.agree.view());
  ASSERT_TRUE(wrap.ok()) << wrap.error().display();
  // 112 bytes: a 32-byte encapsulated key, 64 bytes for the vault key and the recovery public key,
  // and a 16-byte tag.
  ASSERT_EQ(wrap->size(), kVaultKeyWrapBytes);

  auto opened = unwrap_vault_key(*wrap, "acct", 4, recipient.agree.view(), recipient.signing.public_key(),
                                 sender.agree_public());
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  EXPECT_TRUE(opened->vault_key.key == vault.key);
  // The sealed bytes hold no version. The 4 is the caller's argument, which the associated data
  // has confirmed by the time the wrap opens.
  EXPECT_EQ(opened->vault_key.version, 4);
  EXPECT_EQ(opened->recovery_public_key, recovery_pub);

  // Each case changes one thing against the successful call above. The devices are held by
  // pointer, so they must outlive the table.
  struct Case {
    const char* name;
    Bytes blob;
    std::string account;
    int32_t version;
    const Device* me;
    const Device* from;
    std::string expected;
  };
  Bytes short_blob(wrap->begin(), wrap->end() - 1);
  Bytes long_blob = *wrap;
  long_blob.push_back(0);
  Bytes altered = *wrap;
  // Byte 60 lies past the 32-byte encapsulated key, 28 bytes into the ciphertext, so the length
  // check passes and the tag is what fails.
  altered[60] ^= 1;
  // A wrong version, account, device or sender and an altered byte all give this one text, because
  // a failed tag doesn't tell which input was wrong. A wrong length is found earlier and has its
  // own text.
  const std::string refused = "a wrapped key could not be opened: not wrapped to this device by that sender";
  const Case cases[] = {
      {"other version", *wrap, "acct", 5, &recipient, &sender, refused},
      {"other account", *wrap, "acct2", 4, &recipient, &sender, refused},
      {"other device", *wrap, "acct", 4, &stranger, &sender, refused},
      {"other sender", *wrap, "acct", 4, &recipient, &stranger, refused},
      {"altered", altered, "acct", 4, &recipient, &sender, refused},
      {"111 bytes", short_blob, "acct", 4, &recipient, &sender,
       "a wrapped key could not be opened: unexpected blob length"},
      {"113 bytes", long_blob, "acct", 4, &recipient, &sender,
       "a wrapped key could not be opened: unexpected blob length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The "other device" case swaps the agreement key and the signing key together, as a real
    // second device would.
    auto r = unwrap_vault_key(c.blob, c.account, c.version, c.me->agree.view(), c.me->signing.public_key(),
                              c.from->agree_public());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(error_text(r.error()), c.expected);
  }
}

TEST(VaultKeyWrap, KeyLengthsAreChecked) {
  const Device sender, recipient;
  const VaultKey vault{random_secret32(), 1};
  const PublicKey32 recovery{};
  // One byte short of an X25519 key. The wrap functions take keys as byte views, so a wrong length
  // is found when they run.
  const Bytes short_key(31, 1);
  // The text field is the bare detail; display() puts the kind of error in front of it.
  EXPECT_EQ(wrap_vault_key(vault, recovery, "a", recipient.id(), short_key, sender.agree.view()).error().text,
            "recipient agree_pub");
  EXPECT_EQ(wrap_vault_key(vault, recovery, "a", recipient.id(), recipient.agree_public(), short_key).error().text,
            "sender agree key");
  // Length checks on opening come before any key is used: a short blob with
  // bad keys still reports its length.
  EXPECT_EQ(unwrap_vault_key(Bytes(10), "a", 1, short_key, recipient.signing.public_key(), short_key).error().text,
            "unexpected blob length");
  // The blob has the right length but meaningless content, so the key checks are reached and
  // nothing is opened. Both agreement keys are short here and the own key is reported first; the
  // next check passes a good own key to reach the sender's.
  EXPECT_EQ(unwrap_vault_key(Bytes(112, 9), "a", 1, short_key, recipient.signing.public_key(), short_key)
                .error()
                .display(),
            "key material is malformed: own agree key");
  EXPECT_EQ(unwrap_vault_key(Bytes(112, 9), "a", 1, recipient.agree.view(), recipient.signing.public_key(), short_key)
                .error()
                .text,
            "sender agree_pub");
}

TEST(PartitionKeyWrap, OpensWithTheMembersShareKeyOfThatVersion) {
  const VaultKey member_v3{random_secret32(), 3};
  const VaultKey member_v4{random_secret32(), 4};
  const PartitionKey partition{random_secret32(), 2};
  // The wrap is bound to the version of the member's vault key as well as to the share key derived
  // from it.
  auto wrap = wrap_partition_key(partition, "org1", "part1", "member", 3, share_agree_public(member_v3.key));
  ASSERT_TRUE(wrap.ok());
  ASSERT_EQ(wrap->size(), kPartitionKeyWrapBytes);

  auto opened = unwrap_partition_key(*wrap, "org1", "part1", 2, "member", member_v3);
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(opened->key == partition.key);
  EXPECT_EQ(opened->version, 2);

  const std::string refused = "not wrapped to this account's share key";
  EXPECT_EQ(unwrap_partition_key(*wrap, "org1", "part1", 2, "member", member_v4).error().text, refused);
  // The right key under version 4 is still refused: the key agreement would succeed, but the
  // associated data says 3.
  EXPECT_EQ(unwrap_partition_key(*wrap, "org1", "part1", 2, "member", VaultKey{member_v3.key, 4}).error().text,
            refused);
  // From here one id or version changes at a time: organization, partition, partition version,
  // member. Each is part of the associated data, so the refusal is the same.
  EXPECT_EQ(unwrap_partition_key(*wrap, "org2", "part1", 2, "member", member_v3).error().text, refused);
  EXPECT_EQ(unwrap_partition_key(*wrap, "org1", "part2", 2, "member", member_v3).error().text, refused);
  EXPECT_EQ(unwrap_partition_key(*wrap, "org1", "part1", 3, "member", member_v3).error().text, refused);
  EXPECT_EQ(unwrap_partition_key(*wrap, "org1", "part1", 2, "other", member_v3).error().text, refused);
  // A cut wrap is refused by its length, with a text that differs from the one for a failed
  // opening.
  const Bytes cut(wrap->begin(), wrap->end() - 1);
  EXPECT_EQ(unwrap_partition_key(cut, "org1", "part1", 2, "member", member_v3).error().display(),
            "a wrapped key could not be opened: unexpected partition key wrap length");
  // A 33-byte share key is refused while wrapping, before a wrap exists that nobody could open.
  EXPECT_EQ(wrap_partition_key(partition, "o", "p", "m", 1, Bytes(33)).error().text, "recipient share key");
}

TEST(RecoveryWrap, OpensFromThePhraseForItsAccountAndVersion) {
  const RecoveryEntropy entropy = random_secret32();
  const VaultKey vault{random_secret32(), 7};
  // The account id goes into the recovery key itself and also into the associated data, so the
  // phrase gives another key for another account.
  auto blob = wrap_for_recovery(vault, "acct", derive_recovery_key(entropy, "acct"));
  ASSERT_TRUE(blob.ok());
  ASSERT_EQ(blob->size(), kRecoveryBlobBytes);
  EXPECT_EQ(crypto::text_of(crypto::ByteView(*blob).first(4)), "TQR1");

  auto opened = open_recovery_blob(*blob, "acct", 7, entropy);
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(opened->key == vault.key);
  EXPECT_EQ(opened->version, 7);

  const std::string wrong = "a wrapped key could not be opened: wrong recovery phrase, or the blob was altered";
  // Another account, another version and another phrase share one text, since the failed opening
  // can't tell them apart.
  EXPECT_EQ(open_recovery_blob(*blob, "acct2", 7, entropy).error().display(), wrong);
  EXPECT_EQ(open_recovery_blob(*blob, "acct", 8, entropy).error().display(), wrong);
  EXPECT_EQ(open_recovery_blob(*blob, "acct", 7, random_secret32()).error().display(), wrong);

  const std::string not_blob = "a wrapped key could not be opened: not a recovery blob";
  Bytes other_magic = *blob;
  // The magic becomes "TQR2". This is refused as a foreign format, not as a wrong phrase, so the
  // user isn't sent to check a phrase that may be right.
  other_magic[3] = '2';
  EXPECT_EQ(open_recovery_blob(other_magic, "acct", 7, entropy).error().display(), not_blob);
  EXPECT_EQ(open_recovery_blob(Bytes(blob->begin(), blob->end() - 1), "acct", 7, entropy).error().display(), not_blob);
  // The length must match exactly: one byte more is refused just like one byte less.
  Bytes longer = *blob;
  longer.push_back(0);
  EXPECT_EQ(open_recovery_blob(longer, "acct", 7, entropy).error().display(), not_blob);
  // A bad key on the wrapping side counts as malformed key material, not as a wrap that failed to
  // open.
  EXPECT_EQ(wrap_for_recovery(vault, "acct", Bytes(31)).error().display(),
            "key material is malformed: recovery public key");
}

// Pins the prefix of each kind of error; the detail follows it unchanged.
TEST(CryptoError, DisplayTexts) {
  EXPECT_EQ(CryptoError::phrase("expected 24 words, got 3").display(),
            "the recovery phrase is not valid: expected 24 words, got 3");
  EXPECT_EQ(CryptoError::unwrap("x").display(), "a wrapped key could not be opened: x");
  EXPECT_EQ(CryptoError::malformed("y").display(), "key material is malformed: y");
}

}  // namespace
}  // namespace tq::account
