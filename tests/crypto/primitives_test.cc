// The primitives against their RFCs' published vectors, and the edges of the
// encodings the account layer's wire fields depend on.
#include <gtest/gtest.h>

#include "crypto/aead.h"
#include "crypto/base64url.h"
#include "crypto/ed25519.h"
#include "crypto/hkdf.h"
#include "crypto/sha256.h"
#include "crypto/x25519.h"
#include "hex.h"

namespace tq::crypto {
namespace {

using test::public_hex;
using test::secret_hex;
using test::unhex;

Bytes range_bytes(int from, int to) {
  Bytes out;
  for (int i = from; i <= to; ++i) out.push_back(static_cast<uint8_t>(i));
  return out;
}

struct HkdfCase {
  const char* name;
  Bytes ikm, salt, info;
  size_t length;
  const char* prk;
  const char* okm;
};

TEST(Hkdf, Rfc5869AppendixA) {
  const HkdfCase cases[] = {
      {"A.1", Bytes(22, 0x0b), range_bytes(0x00, 0x0c), range_bytes(0xf0, 0xf9), 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"A.2", range_bytes(0x00, 0x4f), range_bytes(0x60, 0xaf), range_bytes(0xb0, 0xff), 82,
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f"
       "09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"A.3", Bytes(22, 0x0b), {}, {}, 42, "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_hex(hkdf_extract(c.salt, c.ikm).view()), c.prk);
    EXPECT_EQ(to_hex(hkdf_sha256(c.salt, c.ikm, c.info, c.length).view()), c.okm);
  }
}

TEST(Aead, Rfc8439Section282SealsAndOpens) {
  const Secret32 key = secret_hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  AeadNonce nonce{};
  const Bytes nonce_bytes = unhex("070000004041424344454647");
  std::copy(nonce_bytes.begin(), nonce_bytes.end(), nonce.begin());
  const Bytes aad = unhex("50515253c0c1c2c3c4c5c6c7");
  const std::string plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
      "be it.";
  const std::string expected =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e06"
      "0b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d265"
      "86cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";
  const Bytes sealed = aead_seal(key, nonce, aad, bytes_of(plaintext));
  EXPECT_EQ(to_hex(sealed), expected);
  auto opened = aead_open(key, nonce, aad, sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(text_of(opened->view()), plaintext);

  Bytes altered = sealed;
  altered[3] ^= 1;
  EXPECT_FALSE(aead_open(key, nonce, aad, altered));
  EXPECT_FALSE(aead_open(key, nonce, {}, sealed));
  EXPECT_FALSE(aead_open(key, nonce, aad, ByteView(sealed.data(), 15)));
}

TEST(X25519, Rfc7748Vectors) {
  // Section 5.2, first scalar multiplication.
  auto product = x25519_agree(secret_hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                              public_hex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"));
  ASSERT_TRUE(product);
  EXPECT_EQ(to_hex(product->view()), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");

  // Section 6.1, the Diffie-Hellman exchange.
  const Secret32 alice = secret_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Secret32 bob = secret_hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(to_hex(x25519_public(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(x25519_public(bob)), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(to_hex(x25519_agree(alice, x25519_public(bob))->view()), shared);
  EXPECT_EQ(to_hex(x25519_agree(bob, x25519_public(alice))->view()), shared);
}

TEST(X25519, SmallOrderPeerGivesNoSharedSecret) {
  // The identity point (u = 0) and u = 1 lie in the small subgroup: every
  // secret would agree on the same all-zero value with them.
  const Secret32 secret = random_secret32();
  EXPECT_FALSE(x25519_agree(secret, PublicKey32{}));
  PublicKey32 one{};
  one[0] = 1;
  EXPECT_FALSE(x25519_agree(secret, one));
}

struct Ed25519Case {
  const char* name;
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};

constexpr Ed25519Case kRfc8032[] = {
    {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
     "24655141438e7a100b"},
    {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302a"
     "eeb00d291612bb0c00"},
    {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed2"
     "8dc027beceea1ec40a"},
};

TEST(Ed25519, Rfc8032SignsAndVerifies) {
  for (const auto& c : kRfc8032) {
    SCOPED_TRACE(c.name);
    const Ed25519SigningKey key(secret_hex(c.seed));
    EXPECT_EQ(to_hex(key.public_key()), c.public_key);
    const Bytes message = unhex(c.message);
    EXPECT_EQ(to_hex(key.sign(message)), c.signature);
    EXPECT_TRUE(verify_ed25519(unhex(c.public_key), message, unhex(c.signature)));
  }
}

// S + L: the same signature with its S half not reduced modulo the group
// order. Accepting it would let anyone turn one valid signature into another.
Bytes with_s_plus_l(Bytes signature) {
  static const Bytes kOrder = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  for (size_t i = 0; i < 32; ++i) {
    const unsigned sum = signature[32 + i] + kOrder[i] + carry;
    signature[32 + i] = static_cast<uint8_t>(sum & 0xff);
    carry = sum >> 8;
  }
  return signature;
}

TEST(Ed25519, VerifierRefusals) {
  const auto& c = kRfc8032[1];
  const Bytes key = unhex(c.public_key);
  const Bytes message = unhex(c.message);
  const Bytes signature = unhex(c.signature);

  EXPECT_FALSE(verify_ed25519(key, message, with_s_plus_l(signature))) << "S + L";
  EXPECT_FALSE(verify_ed25519(ByteView(key.data(), 31), message, signature)) << "31-byte key";
  Bytes long_signature = signature;
  long_signature.push_back(0);
  EXPECT_FALSE(verify_ed25519(key, message, long_signature)) << "65-byte signature";
  EXPECT_FALSE(verify_ed25519(key, bytes_of("s"), signature)) << "other message";
  Bytes flipped_r = signature;
  flipped_r[0] ^= 0x01;
  EXPECT_FALSE(verify_ed25519(key, message, flipped_r)) << "altered R";
  // y = 2 has no x on the curve: not a point.
  Bytes not_a_point(32, 0);
  not_a_point[0] = 2;
  EXPECT_FALSE(verify_ed25519(not_a_point, message, signature)) << "key off the curve";
}

TEST(Ed25519, SmallOrderKeyIsNotRefusedSeparately) {
  // The identity point (y = 1) as key, with R = identity and S = 0: the
  // cofactorless equation holds for every message. The system decides not to
  // refuse such keys on their own; keys reach the verifier only from logs
  // whose entries are themselves signed by keys already trusted.
  Bytes identity(32, 0);
  identity[0] = 1;
  Bytes signature(64, 0);
  signature[0] = 1;
  EXPECT_TRUE(verify_ed25519(identity, bytes_of("any message"), signature));
}

TEST(Ed25519, NonCanonicalKeyEncodingsAreRefused) {
  // Each is the identity point (which with R = identity and S = 0 verifies
  // any message, as the test above shows) written another way.
  Bytes signature(64, 0);
  signature[0] = 1;
  Bytes y_p_plus_one(32, 0xff);  // y = p + 1, not reduced
  y_p_plus_one[0] = 0xee;
  y_p_plus_one[31] = 0x7f;
  Bytes negative_zero_x(32, 0);  // y = 1 with the sign bit of x = 0 set
  negative_zero_x[0] = 1;
  negative_zero_x[31] = 0x80;
  EXPECT_FALSE(verify_ed25519(y_p_plus_one, bytes_of("any message"), signature));
  EXPECT_FALSE(verify_ed25519(negative_zero_x, bytes_of("any message"), signature));
}

TEST(Sha256, EmptyInputAndHex) {
  EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(bytes_of("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Base64url, PaddingAndRefusals) {
  struct Case {
    const char* text;
    std::optional<Bytes> bytes;
  };
  const Case cases[] = {
      {"YQ", Bytes{0x61}},
      {"YQ=", Bytes{0x61}},
      {"YQ==", Bytes{0x61}},
      {"", Bytes{}},
      {"_-8", Bytes{0xff, 0xef}},
      {"YR", std::nullopt},     // leftover bits not zero
      {"Y", std::nullopt},      // impossible length
      {"YQ+", std::nullopt},    // standard alphabet
      {"Y Q", std::nullopt},    // white space
      {"Y=Q", std::nullopt},    // padding inside
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_base64url(c.text), c.bytes);
  }
  EXPECT_EQ(encode_base64url(Bytes{0x61}), "YQ");
  EXPECT_EQ(encode_base64url(Bytes{0xff, 0xef}), "_-8");
  for (size_t n = 0; n < 70; ++n) {
    Bytes bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
    EXPECT_EQ(decode_base64url(encode_base64url(bytes)), bytes) << n;
  }
  EXPECT_EQ(encode_base64url(Bytes(32, 0)).size(), 43u);
  EXPECT_EQ(encode_base64url(Bytes(16, 0)).size(), 22u);
}

}  // namespace
}  // namespace tq::crypto
