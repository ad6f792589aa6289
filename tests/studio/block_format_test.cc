// Content blocks and the sealed object form they share with the records:
// every region of a sealed object bound by its tag, the padding units, every
// size boundary of a block, and the block's binding to its name.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/fixed_seal.h"
#include "crypto/sha256.h"
#include "studio/blocks.h"
#include "studio/sealed_object.h"
#include "test_keys.h"

namespace tq::studio {
namespace {

using testing::random_bytes;
using testing::kAccount;
using testing::kDidNotOpen;
using testing::vault_key;


// Both versions are held so that a test can change an object's key version from 1 to 2 and still
// name a key that exists.
std::vector<account::VaultKey> keys_1_and_2() { return {vault_key(1, 10), vault_key(2, 20)}; }

// The framed length is five bytes (one form byte and a four-byte length) plus the payload. It is
// rounded up to whole units, and then zero, one or two spare units are added, so the size of a
// body tells little about the size of its content.
TEST(PackedBody, PaddedToWholeUnitsWithZeroToTwoSpare) {
  struct Case {
    size_t payload;
    size_t unit;
    size_t first_units;
  };
  // With the five framing bytes, 4091 makes 4096 and fills one unit, while 4092 makes 4097 and
  // needs two. In the same way 65531 makes 65,536, still sixteen small units, but 65532 makes
  // 65,537, which moves to the large unit and rounds up to two of them, 131,072 bytes.
  const Case cases[] = {
      {100, 4096, 1},
      {4091, 4096, 1},   // framed length exactly one unit
      {4092, 4096, 2},
      {65531, 4096, 16},  // framed length exactly 65,536 in small units
      {65532, 65536, 2},  // the large unit from here on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    const auto plain = random_bytes(c.payload);
    std::set<size_t> sizes;
    // The number of spare units differs from call to call, and the comparison after the loop needs
    // all three sizes to turn up. If the three are equally likely, forty rounds miss one of them
    // about three times in ten million runs.
    for (int i = 0; i < 40; ++i) {
      const auto body = pack_body(plain);
      ASSERT_TRUE(body.ok());
      sizes.insert(body->size());
      EXPECT_EQ((*body)[0], 0) << "incompressible content is stored as is";
      // The limit is the exact payload size, which shows that it is inclusive and counts the
      // content, not the padded body.
      const auto back = unpack_body(*body, c.payload);
      ASSERT_TRUE(back.ok()) << back.error();
      EXPECT_EQ(*back, plain);
      for (size_t at = 5 + c.payload; at < body->size(); ++at) ASSERT_EQ((*body)[at], 0);
    }
    EXPECT_EQ(sizes, (std::set<size_t>{c.first_units * c.unit, (c.first_units + 1) * c.unit,
                                       (c.first_units + 2) * c.unit}));
  }
}

TEST(PackedBody, UnpackRefusals) {
  // A run of zeros shrinks, so it is packed in the compressed form, marked 1. The random bytes
  // further down do not shrink and are stored with form 0, which gives the table one body of each
  // kind.
  const crypto::Bytes zeros(1000, 0);
  auto compressed = pack_body(zeros);
  ASSERT_TRUE(compressed.ok());
  ASSERT_EQ((*compressed)[0], 1);
  EXPECT_TRUE(unpack_body(*compressed, 1000).ok());

  auto stored = pack_body(random_bytes(300));
  ASSERT_TRUE(stored.ok());
  crypto::Bytes unknown_form = *stored;
  unknown_form[0] = 2;
  crypto::Bytes long_length = *stored;
  // Byte 1 is the high byte of the length, so 300 becomes 0x7f00012c, or 2,130,706,732. That is
  // also over the limit of 1 << 30 used below, so the expected error shows that the length is
  // checked against the body before the limit.
  long_length[1] = 0x7f;
  crypto::Bytes damaged_frame = *compressed;
  damaged_frame[5] ^= 0xff;  // the zstd magic number

  struct Case {
    const char* what;
    crypto::Bytes body;
    size_t limit;
    std::string error;
  };
  // Each case sits just past its boundary: four bytes is one short of the framing, and 299 and 999
  // are one below the payloads of 300 and 1000. The limit on compressed content applies to what
  // comes out of zstd, not to the smaller frame that went in.
  const Case cases[] = {
      {"four bytes", {1, 0, 0, 0}, 100, "an object is too short"},
      {"length past the end", long_length, 1 << 30, "an object's length is wrong"},
      {"stored payload over the limit", *stored, 299, "an object is bigger than allowed"},
      {"zstd output over the limit", *compressed, 999, "an object is bigger than allowed"},
      {"unknown form", unknown_form, 1000, "an object has an unknown format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto out = unpack_body(c.body, c.limit);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), c.error);
  }
  // Only the start of this message is pinned, so it is tested apart from the table, which compares
  // whole strings.
  const auto damaged = unpack_body(damaged_frame, 1000);
  ASSERT_FALSE(damaged.ok());
  EXPECT_TRUE(damaged.error().starts_with("decompressing: ")) << damaged.error();
}

// Bytes worked out by an independent ChaCha20-Poly1305 over the stored
// form, its length and two units of padding (one spare), with the whole
// header and the caller's data as associated data: the object stays byte for
// byte, and opens.
TEST(SealedObjects, SealToKnownBytesAndOpenThem) {
  const crypto::Secret32 key = tq::testing::fixed_seal_key();
  const crypto::Bytes plaintext = crypto::Bytes{'s', 't', 'u', 'd', 'i', 'o', ' ', 'g', 'o', 'l', 'd', 'e', 'n'};
  // The header is passed in ready made. Sealing normally takes a new salt and nonce, and no two
  // results could then be compared with fixed bytes.
  auto sealed = crypto::seal_in_format(object_format("TSB1"), key, tq::testing::fixed_sealed_header(),
                                       crypto::bytes_of("extra"), plaintext, 1);
  ASSERT_TRUE(sealed.ok());
  // The 13 bytes and 5 of framing fit one unit of 4096, and one spare makes two: 36 of header +
  // 8192 + 16 of tag = 8244.
  ASSERT_EQ(sealed->size(), 8244u);
  EXPECT_EQ(crypto::to_hex(crypto::ByteView(*sealed).last(16)), "6311dba4a83fdd37019604033362834c");
  EXPECT_EQ(crypto::sha256_hex(*sealed), "82a33c52a615ef5c343461beb108573b6aefff01818ce5668984855185dcd4f6");

  auto opened = open_object("TSB1", key, *sealed, crypto::bytes_of("extra"), plaintext.size());
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(*opened, plaintext);
  // The caller's data is not stored in the object, as the size above leaves no room for it. It
  // must be given again on opening, and one changed letter makes the tag fail.
  EXPECT_EQ(open_object("TSB1", key, *sealed, crypto::bytes_of("extrb"), 100).error(), kDidNotOpen);
}

// Counts round up, so one byte over a block takes a second one. An empty file has no blocks at
// all, which fits with seal_block refusing empty content. The last case is 2 GiB: 512 blocks of
// 4,194,304 bytes.
TEST(Blocks, FileSizesToBlockCounts) {
  const std::pair<uint64_t, uint64_t> cases[] = {
      {0, 0}, {1, 1}, {kBlockBytes - 1, 1}, {kBlockBytes, 1}, {kBlockBytes + 1, 2}, {2147483648ull, 512}};
  for (const auto& [size, count] : cases) EXPECT_EQ(block_count_for_size(size), count) << size;
}

TEST(Blocks, ContentSizeBoundaries) {
  const auto key = vault_key(1, 10);
  EXPECT_EQ(seal_block(key, key, kAccount, {}).error(), "a block must hold between 1 byte and 4 MB");
  EXPECT_EQ(seal_block(key, key, kAccount, random_bytes(kBlockBytes + 1)).error(),
            "a block must hold between 1 byte and 4 MB");
  const auto one = seal_block(key, key, kAccount, random_bytes(1));
  ASSERT_TRUE(one.ok());
  // The padding is random, so the exact size is not known. The division drops the 52 bytes of
  // header and tag and leaves the unit count, and the equality then holds only if the rest is
  // whole units.
  EXPECT_EQ(one->sealed.size(), 36u + 4096 * (one->sealed.size() / 4096) + 16);

  const auto full = random_bytes(kBlockBytes);
  const auto sealed = seal_block(key, key, kAccount, full);
  ASSERT_TRUE(sealed.ok());
  // A full block is framed as 4,194,309 bytes, five over 64 large units, so it takes 65, 66 or 67
  // of them. For 65 that is 4,259,840 + 52 = 4,259,892.
  EXPECT_TRUE((std::set<size_t>{4259892, 4325428, 4390964}).contains(sealed->sealed.size())) << sealed->sealed.size();
  const std::vector<account::VaultKey> keys{key};
  const auto opened = open_block(keys, kAccount, sealed->id, sealed->sealed);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(*opened, full);
}

// The first key given to seal_block encrypts and the second one names. The name is computed from
// the content, the account and the naming key, so equal content gets an equal name even though the
// sealed bytes differ each time.
TEST(Blocks, NamesAreKeyedByAccountAndNamingKey) {
  const auto keys = keys_1_and_2();
  const auto content = random_bytes(5000);
  const auto a = seal_block(keys[0], keys[0], kAccount, content);
  const auto b = seal_block(keys[0], keys[0], kAccount, content);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->id, b->id);
  EXPECT_EQ(a->id, block_id(keys[0], kAccount, content));
  EXPECT_TRUE(is_block_id_text(a->id));
  EXPECT_NE(a->sealed, b->sealed) << "salt and nonce are new for every object";
  EXPECT_NE(block_id(keys[0], "acct-2", content), a->id);
  EXPECT_NE(block_id(keys[1], kAccount, content), a->id);

  // Sealed with the newest key but named with the older one: still opens.
  const auto renamed = seal_block(keys[1], keys[0], kAccount, content);
  ASSERT_TRUE(renamed.ok());
  EXPECT_EQ(renamed->id, a->id);
  // The object's own key version picks key 2 to decrypt, while the name is matched against the
  // keys held and fits key 1. Both keys must therefore be in the list.
  EXPECT_EQ(open_block(keys, kAccount, renamed->id, renamed->sealed).value(), content);
}

// The layout under test is magic in bytes 0 to 3, key version in 4 to 7, salt in 8 to 23, nonce in
// 24 to 35, then ciphertext, with the tag in the last 16 bytes.
TEST(Blocks, EveryRegionOfTheSealedFormIsBound) {
  const auto keys = keys_1_and_2();
  const auto sealed = seal_block(keys[0], keys[0], kAccount, random_bytes(3000));
  ASSERT_TRUE(sealed.ok());
  const size_t size = sealed->sealed.size();
  struct Case {
    const char* region;
    size_t at;
    uint8_t flip;
    std::string error;
  };
  // The version's low byte is 1, so flipping 0x04 gives 5, which is not held and is reported as
  // such. Flipping 0x03 gives 2, which is held, so decryption goes ahead with the wrong key and
  // the tag fails. The byte at size - 17 is the last of the ciphertext and covers padding, since
  // 3000 + 5 bytes do not fill a unit.
  const Case cases[] = {
      {"magic", 0, 0x01, "not a Studio backup object"},
      {"key version to an unknown one", 7, 0x04, "this backup was made with a key this computer does not have (version 5)"},
      {"key version to another known one", 7, 0x03, std::string(kDidNotOpen)},
      {"salt", 8, 0x01, std::string(kDidNotOpen)},
      {"salt end", 23, 0x80, std::string(kDidNotOpen)},
      {"nonce", 24, 0x01, std::string(kDidNotOpen)},
      {"nonce end", 35, 0x80, std::string(kDidNotOpen)},
      {"ciphertext start", 36, 0x01, std::string(kDidNotOpen)},
      {"ciphertext padding", size - 17, 0x01, std::string(kDidNotOpen)},
      {"tag", size - 16, 0x01, std::string(kDidNotOpen)},
      {"tag end", size - 1, 0x80, std::string(kDidNotOpen)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.region);
    crypto::Bytes changed = sealed->sealed;
    changed[c.at] ^= c.flip;
    const auto out = open_block(keys, kAccount, sealed->id, changed);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), c.error);
  }
  EXPECT_EQ(open_block(keys, "acct-2", sealed->id, sealed->sealed).error(), kDidNotOpen);
  const auto other = seal_block(keys[0], keys[0], kAccount, random_bytes(10));
  // A valid name that belongs to another block fails as a bad tag, not as a name mismatch, so the
  // name is part of what the tag covers.
  EXPECT_EQ(open_block(keys, kAccount, other->id, sealed->sealed).error(), kDidNotOpen);
}

// The cases with two faults fix the order of checks. Seven bytes with a bad name are refused as an
// object, since magic and version need eight; eight bytes with a bad name are refused for the
// name. Only then does the full minimum of 52 bytes (36 of header and 16 of tag) count, which is
// why 51 with a good name fails.
TEST(Blocks, OpenRefusalsInOrder) {
  const auto keys = keys_1_and_2();
  const auto sealed = seal_block(keys[0], keys[0], kAccount, random_bytes(100));
  ASSERT_TRUE(sealed.ok());
  const crypto::Bytes& s = sealed->sealed;
  std::string upper = sealed->id;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  crypto::Bytes other_kind = s;
  other_kind[2] = 'M';  // "TSM1"

  struct Case {
    const char* what;
    crypto::Bytes sealed;
    std::string id;
    std::string error;
  };
  const Case cases[] = {
      {"7 bytes, bad name too", crypto::Bytes(s.begin(), s.begin() + 7), "x", "not a Studio backup object"},
      {"8 bytes with a known version", crypto::Bytes(s.begin(), s.begin() + 8), sealed->id, "not a Studio backup object"},
      {"51 bytes", crypto::Bytes(s.begin(), s.begin() + 51), sealed->id, "not a Studio backup object"},
      {"8 bytes, bad name", crypto::Bytes(s.begin(), s.begin() + 8), "x", "a block name is not valid"},
      {"upper-case name", s, upper, "a block name is not valid"},
      {"63-character name", s, sealed->id.substr(1), "a block name is not valid"},
      {"another kind's magic", other_kind, sealed->id, "not a Studio backup object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto out = open_block(keys, kAccount, c.id, c.sealed);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), c.error);
  }
}

TEST(Blocks, NameFromAKeyNotHeldIsRefused) {
  // Sealed with key 1 but named with a key this computer lacks: the object
  // opens under that name, yet no held key gives it.
  const auto stranger = vault_key(9, 90);
  const auto key = vault_key(1, 10);
  const auto sealed = seal_block(key, stranger, kAccount, random_bytes(64));
  ASSERT_TRUE(sealed.ok());
  const std::vector<account::VaultKey> keys{key};
  // This check can only run after decryption, because the name is worked out again from the opened
  // content.
  EXPECT_EQ(open_block(keys, kAccount, sealed->id, sealed->sealed).error(), "a block does not match its name");
}

}  // namespace
}  // namespace tq::studio
