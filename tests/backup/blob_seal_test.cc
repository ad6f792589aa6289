/*
 * Checks how backup blobs are sealed and opened, from the bare cipher up to whole blobs. The
 * cipher is first held to a published vector; the blob layout is then rebuilt by hand from a zstd
 * frame, the nonce found in the blob and the AEAD, and compared with what seal_blob gave. Other
 * tests pin a fixed key and nonce to known bytes, hand the unsealed frame to the zstd tool, and
 * carry a sync scope through base64. Opening is also driven into its refusals: a wrong key,
 * changed bytes, too short an input, and a plaintext longer than the caller's limit.
 */
#include "backup/blob_seal.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdlib>
#include <random>

#include "backup_test_util.h"
#include "common/fixed_seal.h"

namespace tq::backup {
namespace {

using testing::TempDir;

// Takes two digits per step and stops when fewer than two are left, so "abc" gives the single byte
// 0xab and an empty string gives no bytes. A pair such as "zz" makes std::stoul throw.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// A plaintext that compresses, but not to nothing.
Bytes sample_plaintext(size_t n, uint32_t seed = 7) {
  std::mt19937 rng(seed);
  Bytes out(n);
  // The index runs over the six letters and the space, never the terminating zero. About one byte
  // in sixteen, where the low four random bits are zero, has its lowest bit flipped, which breaks
  // up the repetition.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>("memory "[i % 7] ^ ((rng() & 0x0f) == 0 ? 1 : 0));
  return out;
}

// RFC 8439, section 2.8.2.
TEST(BlobSeal, AeadMatchesRfc8439Vector) {
  BackupCipherKey key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x80 + i);
  Nonce nonce;
  Bytes nonce_bytes = from_hex("070000004041424344454647");
  std::copy(nonce_bytes.begin(), nonce_bytes.end(), nonce.begin());
  const Bytes aad = from_hex("50515253c0c1c2c3c4c5c6c7");
  const Bytes plaintext = testing::bytes_of(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
      "be it.");
  // The last literal is the 16-byte tag. The ones before it hold the ciphertext, which is as long
  // as the plaintext because ChaCha20 is a stream cipher and adds no padding.
  const Bytes expected = from_hex(
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b"
      "2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586ce"
      "c64b6116"
      "1ae10b594f09e26a7e902ecbd0600691");

  const crypto::Secret32 cipher_key = cipher_key_of(key);
  EXPECT_EQ(crypto::aead_seal(cipher_key, nonce, aad, plaintext), expected);
  auto opened = crypto::aead_open(cipher_key, nonce, aad, expected);
  ASSERT_TRUE(opened.has_value());
  const crypto::ByteView opened_text = opened->view();
  EXPECT_EQ(Bytes(opened_text.begin(), opened_text.end()), plaintext);

  // Byte 5 lies in the ciphertext, and one flipped bit there is enough for the tag not to match.
  // The second refusal leaves the sealed bytes whole but gives empty associated data, which the
  // tag covers too.
  Bytes altered = expected;
  altered[5] ^= 0x01;
  EXPECT_FALSE(crypto::aead_open(cipher_key, nonce, aad, altered).has_value());
  EXPECT_FALSE(crypto::aead_open(cipher_key, nonce, {}, expected).has_value());
}

// A sealed blob is the nonce, then the AEAD (no associated data) of the
// level-3 zstd frame of the plaintext.
TEST(BlobSeal, SealedBlobIsNonceThenAeadOfZstdFrame) {
  const BackupCipherKey key = testing::key_filled(0x42);
  const Bytes plaintext = sample_plaintext(20000);
  auto sealed = seal_blob(key, plaintext);
  ASSERT_TRUE(sealed.ok()) << sealed.error().to_string();

  Bytes frame(ZSTD_compressBound(plaintext.size()));
  frame.resize(ZSTD_compress(frame.data(), frame.size(), plaintext.data(), plaintext.size(), 3));
  ASSERT_EQ(sealed->size(), frame.size() + kSealOverheadBytes);

  // The nonce differs from run to run, so the blob cannot be compared with fixed bytes. Sealing
  // the frame again under the nonce read from the blob has to give the same body.
  Nonce nonce;
  std::copy_n(sealed->begin(), kNonceBytes, nonce.begin());
  Bytes body(sealed->begin() + kNonceBytes, sealed->end());
  EXPECT_EQ(body, crypto::aead_seal(cipher_key_of(key), nonce, {}, frame));

  auto opened = open_blob(key, *sealed);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  EXPECT_EQ(*opened, plaintext);
}

// Bytes worked out by an independent ChaCha20-Poly1305 over the zstd frame
// of the text (one raw block): the blob format stays byte for byte, sealed
// in one piece or streamed, and opens.
TEST(BlobSeal, SealsToKnownBytesAndOpensThem) {
  BackupCipherKey key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  const crypto::SealedHeader header = tq::testing::fixed_sealed_header();
  const Bytes plaintext = testing::bytes_of("backup golden\n");
  // The 51 bytes are 12 of nonce, a 23-byte zstd frame and 16 of tag. The frame is the 14 bytes of
  // text plus 9 of framing: 4 magic, 1 descriptor, 1 content size and 3 block header.
  const Bytes expected = tq::testing::bytes_from_hex(
      "c0c1c2c3c4c5c6c7c8c9cacb314d007914c3663ebd45cddf19098f7fc7c46d3c13aae062c74d0fae7a890d502489e9749716f5");

  auto sealed = crypto::seal_in_format(kBlobFormat, cipher_key_of(key), header, {}, plaintext);
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(*sealed, expected);
  Bytes streamed;
  auto length = seal_blob_streamed(key, header.nonce, plaintext, [&](std::span<const uint8_t> piece) -> EngineStatus {
    streamed.insert(streamed.end(), piece.begin(), piece.end());
    return {};
  });
  ASSERT_TRUE(length.ok()) << length.error().to_string();
  EXPECT_EQ(streamed, expected);

  // The limit given is exactly the 14 bytes of the text, so this also shows that output as long as
  // the limit is accepted.
  auto opened = open_blob(key, expected, plaintext.size());
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  EXPECT_EQ(*opened, plaintext);
}

// With ChaCha20-Poly1305 a nonce used twice under one key gives away the XOR of the two
// plaintexts, so even the same plaintext has to be sealed under a new nonce.
TEST(BlobSeal, EveryBlobGetsAFreshNonce) {
  const BackupCipherKey key = testing::key_filled(1);
  const Bytes plaintext = sample_plaintext(100);
  auto a = seal_blob(key, plaintext);
  auto b = seal_blob(key, plaintext);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_FALSE(std::equal(a->begin(), a->begin() + kNonceBytes, b->begin()));
  EXPECT_NE(*a, *b);
}

TEST(BlobSeal, OpeningRefusesWrongKeyAlterationAndShortBlobs) {
  const BackupCipherKey key = testing::key_filled(3);
  auto sealed = seal_blob(key, sample_plaintext(500));
  ASSERT_TRUE(sealed.ok());

  struct Case {
    std::string name;
    Bytes blob;
    BackupCipherKey key;
    std::string message_part;
  };
  // The nonce is not encrypted, but the keystream and the tag's key both derive from it, so
  // changing it fails the tag check just as changing the tag does.
  Bytes flipped_nonce = *sealed;
  flipped_nonce[0] ^= 0x80;
  Bytes flipped_tag = *sealed;
  flipped_tag.back() ^= 0x01;
  const std::vector<Case> cases = {
      {"wrong key", *sealed, testing::key_filled(4), "failed to decrypt a backup blob"},
      {"altered nonce", flipped_nonce, key, "failed to decrypt a backup blob"},
      {"altered tag", flipped_tag, key, "failed to decrypt a backup blob"},
      {"27 bytes", Bytes(27, 0), key, "too short to be a valid encrypted blob (need at least 28)"},
      {"empty", Bytes(), key, "too short to be a valid encrypted blob (need at least 28)"},
  };
  // The short cases have a message of their own, so length is checked before decryption. The
  // minimum of 28 is the 12-byte nonce plus the 16-byte tag, and 27 is one below it.
  for (const Case& c : cases) {
    auto opened = open_blob(c.key, c.blob);
    ASSERT_FALSE(opened.ok()) << c.name;
    EXPECT_EQ(opened.error().kind(), EngineError::Kind::Backup) << c.name;
    EXPECT_NE(opened.error().message().find(c.message_part), std::string::npos)
        << c.name << ": " << opened.error().message();
  }
}

TEST(BlobSeal, EmptyPlaintextRoundTrips) {
  const BackupCipherKey key = testing::key_filled(9);
  auto sealed = seal_blob(key, {});
  ASSERT_TRUE(sealed.ok());
  auto opened = open_blob(key, *sealed, 0);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  EXPECT_TRUE(opened->empty());
}

TEST(BlobSeal, OpeningStopsAtTheLimitInsteadOfInflatingWithoutEnd) {
  const BackupCipherKey key = testing::key_filled(5);
  const Bytes plaintext(1 << 20, 0);  // compresses to a few hundred bytes
  auto sealed = seal_blob(key, plaintext);
  ASSERT_TRUE(sealed.ok());
  // The limit is inclusive: 1048575 is one too few for the 1048576 zeros and is refused, while the
  // exact size passes below.
  auto opened = open_blob(key, *sealed, plaintext.size() - 1);
  ASSERT_FALSE(opened.ok());
  EXPECT_NE(opened.error().message().find("decompresses to more than"), std::string::npos);
  EXPECT_TRUE(open_blob(key, *sealed, plaintext.size()).ok());
}

// The plaintext stream inside a blob is an ordinary zstd frame: the zstd
// command-line tool decompresses it once the AEAD is removed.
TEST(BlobSeal, ZstdToolDecompressesTheUnsealedStream) {
  TempDir dir;
  const BackupCipherKey key = testing::key_filled(0x21);
  const Bytes plaintext = sample_plaintext(300000, 11);
  auto sealed = seal_blob(key, plaintext);
  ASSERT_TRUE(sealed.ok());
  // Takes off the nonce and the AEAD but leaves the compression, which open_blob would undo as
  // well.
  auto frame = unseal_blob(key, *sealed);
  ASSERT_TRUE(frame.ok()) << frame.error().to_string();
  testing::write_bytes(dir / "blob.zst", *frame);

  const std::string command = "zstd -q -d -c '" + (dir / "blob.zst").string() + "' > '" + (dir / "out").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  EXPECT_EQ(testing::file_bytes(dir / "out"), plaintext);
}

TEST(BlobSeal, SyncScopeIsStandardBase64OfASealedBlob) {
  const BackupCipherKey key = testing::key_filled(0x33);
  const Bytes document = testing::bytes_of(R"({"scope":"personal","partitions":["a","b"]})");
  auto text = seal_sync_scope(key, document);
  ASSERT_TRUE(text.ok()) << text.error().to_string();
  EXPECT_EQ(text->size() % 4, 0u);
  EXPECT_EQ(text->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);

  auto opened = open_sync_scope(key, *text);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  EXPECT_EQ(*opened, document);

  // The first text holds characters outside the alphabet and fails as base64. The second decodes
  // well and fails at the AEAD, since the key is another.
  EXPECT_FALSE(open_sync_scope(key, "not base64!").ok());
  EXPECT_FALSE(open_sync_scope(testing::key_filled(0x34), *text).ok());
}

}  // namespace
}  // namespace tq::backup
