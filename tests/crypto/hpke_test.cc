// HPKE against RFC 9180's published vectors for the system's suite (A.2.1 base
// mode, A.2.3 auth mode), with the ephemeral key injected, and the refusals
// the wraps of the account layer rely on.
#include <gtest/gtest.h>

#include "crypto/hpke.h"
#include "hex.h"

namespace tq::crypto {
namespace {

using test::public_hex;
using test::secret_hex;
using test::unhex;

// Checks HPKE sealing and opening in base and auth mode, first against fixed vectors and then with
// random keys. The vector test walks one path from the key schedule through the ciphertext to the
// opened plaintext, so the first mismatch shows the stage that broke. The other tests cover what
// fixed vectors cannot: that unseeded seals differ, that a changed input stops an open, and which
// error a refused key gives. They share this info, the plaintext and the associated data, which
// the vectors' expected values depend on.
const Bytes kInfo = unhex("4f6465206f6e2061204772656369616e2055726e");
const Bytes kPlaintext = unhex("4265617574792069732074727574682c20747275746820626561757479");
const Bytes kAad0 = unhex("436f756e742d30");

// Everything but the name is hex, compared as text with to_hex output, so expected values must be
// in the digit case to_hex writes.
struct HpkeVector {
  const char* name;
  const char* sk_em;
  const char* sk_rm;
  const char* pk_rm;
  const char* sk_sm;  // empty in base mode
  const char* pk_sm;
  const char* enc;    // empty where the vector's pkEm is not copied here
  const char* shared_secret;
  const char* key;
  const char* base_nonce;
  const char* ct0;
};

const HpkeVector kVectors[] = {
    {"A.2.1 base", "f4ec9b33b792c372c1d2c2063507b684ef925b8c75a42dbcbf57d63ccd381600",
     "8057991eef8f1f1af18f4a9491d16a1ce333f695d4db8e38da75975c4478e0fb",
     "4310ee97d88cc1f088a5576c77ab0cf5c3ac797f3d95139c6c84b5429c59662a", "", "",
     "1afa08d3dec047a643885163f1180476fa7ddb54c6a8029ea33f95796bf2ac4a",
     "0bbe78490412b4bbea4812666f7916932b828bba79942424abb65244930d69a7",
     "ad2744de8e17f4ebba575b3f5f5a8fa1f69c2a07f6e7500bc60ca6e3e3ec1c91", "5c4d98150661b848853b547f",
     "1c5250d8034ec2b784ba2cfd69dbdb8af406cfe3ff938e131f0def8c8b60b4db21993c62ce81883d2dd1b51a28"},
    {"A.2.3 auth", "c94619e1af28971c8fa7957192b7e62a71ca2dcdde0a7cc4a8a9e741d600ab13",
     "3ca22a6d1cda1bb9480949ec5329d3bf0b080ca4c45879c95eddb55c70b80b82",
     "1a478716d63cb2e16786ee93004486dc151e988b34b475043d3e0175bdb01c44",
     "2def0cb58ffcf83d1062dd085c8aceca7f4c0c3fd05912d847b61f3e54121f05",
     "f0f4f9e96c54aeed3f323de8534fffd7e0577e4ce269896716bcb95643c8712b", "",
     "d2d67828c8bc9fa661cf15a31b3ebf1febe0cafef7abfaaca580aaf6d471e3eb",
     "b071fd1136680600eb447a845a967d35e9db20749cdf9ce098bcc4deef4b1356", "d20577dff16d7cea2c4bf780",
     "ab1a13c9d4f01a87ec3440dbd756e2677bd2ecf9df0ce7ed73869b98e00c09be111cb9fdf077347aeb88e61bdf"},
};

TEST(Hpke, Rfc9180VectorsSealAndOpen) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    // The presence of a sender secret picks the mode, and with it the seal and open pair used
    // below.
    const bool auth = *v.sk_sm != '\0';
    const Secret32 ephemeral = secret_hex(v.sk_em);
    const Secret32 recipient_secret = secret_hex(v.sk_rm);
    const PublicKey32 recipient = public_hex(v.pk_rm);
    // Checks the key pair on its own, so a miscopied key shows here and not as a failed open.
    EXPECT_EQ(to_hex(x25519_public(recipient_secret)), v.pk_rm);
    const Secret32 sender_secret = auth ? secret_hex(v.sk_sm) : Secret32();
    if (auth) {
      EXPECT_EQ(to_hex(x25519_public(sender_secret)), v.pk_sm);
    }

    // A null sender secret asks for base mode, so the default-constructed one is not passed on.
    auto keys = hpke_sender_keys_for_test(recipient, auth ? &sender_secret : nullptr, kInfo, ephemeral);
    ASSERT_TRUE(keys.ok());
    EXPECT_EQ(to_hex(keys->shared_secret.view()), v.shared_secret);
    EXPECT_EQ(to_hex(keys->key.view()), v.key);
    EXPECT_EQ(to_hex(keys->base_nonce), v.base_nonce);

    // Passing the ephemeral key fixes what would otherwise differ on each seal; without it no
    // expected ciphertext could match.
    auto sealed = auth ? hpke_seal_auth(recipient, sender_secret, kInfo, kAad0, kPlaintext, &ephemeral)
                       : hpke_seal_base(recipient, kInfo, kAad0, kPlaintext, &ephemeral);
    ASSERT_TRUE(sealed.ok());
    if (*v.enc != '\0') {
      EXPECT_EQ(to_hex(sealed->encapsulated_key), v.enc);
    }
    // The 29-byte plaintext gains a 16-byte tag, so ct0 is 45 bytes, or 90 hex digits.
    EXPECT_EQ(to_hex(sealed->ciphertext), v.ct0);

    auto opened = auth ? hpke_open_auth(sealed->encapsulated_key, recipient_secret, public_hex(v.pk_sm), kInfo, kAad0,
                                        sealed->ciphertext)
                       : hpke_open_base(sealed->encapsulated_key, recipient_secret, kInfo, kAad0, sealed->ciphertext);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(to_hex(opened->view()), to_hex(kPlaintext));
  }
}

// Identical inputs with no ephemeral key given must still differ: a repeated one would repeat the
// AEAD key and nonce too.
TEST(Hpke, FreshEphemeralKeyEachSeal) {
  const Secret32 recipient_secret = random_secret32();
  const PublicKey32 recipient = x25519_public(recipient_secret);
  auto a = hpke_seal_base(recipient, kInfo, kAad0, kPlaintext);
  auto b = hpke_seal_base(recipient, kInfo, kAad0, kPlaintext);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->encapsulated_key, b->encapsulated_key);
  EXPECT_NE(a->ciphertext, b->ciphertext);
}

TEST(Hpke, OpenRefusesWhatWasNotSealedForIt) {
  const Secret32 recipient_secret = random_secret32();
  const PublicKey32 recipient = x25519_public(recipient_secret);
  const Secret32 sender_secret = random_secret32();
  const PublicKey32 sender = x25519_public(sender_secret);
  auto sealed = hpke_seal_auth(recipient, sender_secret, kInfo, kAad0, kPlaintext);
  ASSERT_TRUE(sealed.ok());

  // Turns success into nullopt and failure into its error, so each check below compares one value.
  // The encapsulated key stays the same throughout.
  auto open = [&](const Secret32& secret, const PublicKey32& from, ByteView info, ByteView aad, ByteView ct) {
    auto r = hpke_open_auth(sealed->encapsulated_key, secret, from, info, aad, ct);
    return r.ok() ? std::optional<HpkeError>() : std::optional<HpkeError>(r.error());
  };
  // The unchanged inputs must open, or the refusals that follow would prove nothing. Each of them
  // changes a single argument.
  EXPECT_EQ(open(recipient_secret, sender, kInfo, kAad0, sealed->ciphertext), std::nullopt);
  EXPECT_EQ(open(random_secret32(), sender, kInfo, kAad0, sealed->ciphertext), HpkeError::kOpenFailed);
  // In auth mode the sender's key pair feeds the shared secret, so naming another sender derives
  // another key.
  EXPECT_EQ(open(recipient_secret, x25519_public(random_secret32()), kInfo, kAad0, sealed->ciphertext),
            HpkeError::kOpenFailed);
  EXPECT_EQ(open(recipient_secret, sender, bytes_of("other info"), kAad0, sealed->ciphertext), HpkeError::kOpenFailed);
  EXPECT_EQ(open(recipient_secret, sender, kInfo, bytes_of("Count-1"), sealed->ciphertext), HpkeError::kOpenFailed);
  Bytes altered = sealed->ciphertext;
  // The last byte belongs to the tag, so this flips one bit there and leaves the encrypted text as
  // it was.
  altered.back() ^= 0x80;
  EXPECT_EQ(open(recipient_secret, sender, kInfo, kAad0, altered), HpkeError::kOpenFailed);
  // A base-mode open of an auth-mode message must fail too: the mode is bound
  // into the key schedule.
  EXPECT_FALSE(hpke_open_base(sealed->encapsulated_key, recipient_secret, kInfo, kAad0, sealed->ciphertext).ok());
}

// The error depends on the role of the refused key: kBadPublicKey for a recipient or sender,
// kBadEncapsulatedKey for the key that came with the message.
TEST(Hpke, SmallOrderKeysAreRefused) {
  const Secret32 secret = random_secret32();
  auto sealed = hpke_seal_base(PublicKey32{}, kInfo, kAad0, kPlaintext);
  ASSERT_FALSE(sealed.ok());
  EXPECT_EQ(sealed.error(), HpkeError::kBadPublicKey);
  // 45 bytes is the length of a sealed kPlaintext, so the size gives no reason to refuse.
  auto opened = hpke_open_base(PublicKey32{}, secret, kInfo, kAad0, Bytes(45, 0));
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), HpkeError::kBadEncapsulatedKey);
  const Secret32 sender_secret = random_secret32();
  // This seal uses good keys, so the sender key given to the open is the only bad input.
  auto sealed_auth = hpke_seal_auth(x25519_public(secret), sender_secret, kInfo, kAad0, kPlaintext);
  ASSERT_TRUE(sealed_auth.ok());
  auto from_bad_sender =
      hpke_open_auth(sealed_auth->encapsulated_key, secret, PublicKey32{}, kInfo, kAad0, sealed_auth->ciphertext);
  ASSERT_FALSE(from_bad_sender.ok());
  EXPECT_EQ(from_bad_sender.error(), HpkeError::kBadPublicKey);
}

}  // namespace
}  // namespace tq::crypto
