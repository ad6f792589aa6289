// Sealed batches of both kinds: sizes and padding, every region of the frame
// altered, what the length prefix, the zstd stream and the JSON body may
// and may not hold, the 256 MiB cap on what a batch expands to, and the
// uploaders' 64 MiB limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "base/base64.h"
#include "common/fixed_seal.h"
#include "common/zstd_bomb.h"
#include "crypto/sha256.h"
#include "frame_fixture.h"
#include "crypto/zstd_frame.h"
#include "sync_frames/sealed_batch.h"

namespace tq::sync_frames {
namespace {

using account::AccountError;
using crypto::Bytes;
using namespace testing;

// One row for each kind of batch: the frame description and the texts its reader is expected to
// show. The texts are compared whole except parse_failed, which is the prefix in front of the JSON
// reader's own detail.
struct Variant {
  const char* name;
  const FrameKind* kind;
  const char* malformed;
  const char* auth_failed;
  const char* not_held;  // for the held version with its lowest bit flipped
  AccountError::Kind not_held_kind;
  const char* parse_failed;
};

// The not_held texts depend on the fixture's key versions: the vault's v3 with its lowest bit
// flipped is v2, and the partition's v2 becomes v3. Other versions in the fixture need other texts
// here. The kinds differ too: a missing vault key is kMissing, a missing partition key is a plain
// message.
const Variant kVariants[] = {
    {"personal", &kPersonalFrame, "A sync batch is malformed.",
     "A sync batch failed authentication (wrong key, or altered in storage).",
     "A sync batch needs vault key v2, which this computer doesn't hold. Sync keys first.",
     AccountError::Kind::kMissing, "A sync batch didn't parse: "},
    {"shared", &kSharedFrame, "A shared batch is malformed.", "A shared batch failed authentication.",
     "A shared batch needs partition key v3, which this computer doesn't have yet.", AccountError::Kind::kMessage,
     "A shared batch didn't parse: "},
};

// Lets one test body run against both kinds. seal() and open() take the path the app's callers
// take, while seal_plain() and seal_body() put a plaintext of the test's choosing into a frame
// that authenticates, so a refusal there has to come from the checks made after decryption.
class Batches : public ::testing::TestWithParam<Variant> {
 protected:
  // Kinds are told apart by address, so kVariants has to point at the very kSharedFrame object
  // named here, not at a copy of it.
  bool shared() const { return GetParam().kind == &kSharedFrame; }
  const crypto::Secret32& key() const { return shared() ? keys_.partition.key : keys_.vault.key; }
  int32_t version() const { return shared() ? keys_.partition.version : keys_.vault.version; }
  // Returned by value, so a test can add a version to its own map without changing what the other
  // calls of open() hold.
  HeldKeys held() const { return shared() ? keys_.partitions() : keys_.vaults(); }
  // Built from the same ids that open() passes to the readers. If the two drifted apart, frames
  // from seal_plain() would fail authentication and hide the check under test.
  DeriveBatchKey derive() const { return shared() ? shared_batch_key(kOrg, kPartition) : personal_batch_key(kAccount); }

  Bytes seal(std::vector<records::SyncOp> ops) const {
    auto sealed = shared() ? encrypt_shared_batch(keys_.partition, kOrg, kPartition, kDevice, kAccount, std::move(ops))
                           : encrypt_sync_batch(keys_.vault, kAccount, kDevice, std::move(ops));
    // ASSERT_* can't be used in a function that returns a value, so a failed seal is recorded here
    // and an empty frame goes back to the caller, which then fails as malformed.
    EXPECT_TRUE(sealed.ok());
    return sealed.ok() ? sealed.value() : Bytes();
  }
  // Takes the held keys as a parameter so that a test can open with none, or with an additional
  // version.
  Result<OpenedBatch, AccountError> open(crypto::ByteView sealed, const HeldKeys& with) const {
    return shared() ? decrypt_shared_batch(with, kOrg, kPartition, sealed) : decrypt_sync_batch(with, kAccount, sealed);
  }
  Result<OpenedBatch, AccountError> open(crypto::ByteView sealed) const { return open(sealed, held()); }
  // A frame of this kind around a plaintext of the test's own making.
  Bytes seal_plain(crypto::ByteView padded) const { return seal_padded(*GetParam().kind, key(), version(), derive(), padded); }
  // The padded plaintext of a compressed body, with the given length prefix.
  static Bytes plaintext(crypto::ByteView compressed, uint32_t length_prefix, size_t total) {
    // The buffer grows past total when the compressed bytes and the 4-byte prefix need more room.
    // The zero fill doubles as the padding behind the body.
    Bytes p(std::max(total, compressed.size() + 4), 0);
    // The prefix is big-endian: a length of 4093 (0x0FFD) is written as 00 00 0F FD. It is written
    // as given, even when it disagrees with the bytes that follow, which is what the length tests
    // need.
    p[0] = static_cast<uint8_t>(length_prefix >> 24);
    p[1] = static_cast<uint8_t>(length_prefix >> 16);
    p[2] = static_cast<uint8_t>(length_prefix >> 8);
    p[3] = static_cast<uint8_t>(length_prefix);
    std::copy(compressed.begin(), compressed.end(), p.begin() + 4);
    return p;
  }
  static Bytes compressed(std::string_view body) { return crypto::zstd_compress(crypto::bytes_of(body)).value(); }
  // Does by hand what an ordinary seal does with its JSON text: compress, prefix with the true
  // length, pad to whole blocks, seal. The body itself may be anything, including text no writer
  // would produce.
  Bytes seal_body(std::string_view body) const {
    const Bytes c = compressed(body);
    return seal_plain(plaintext(c, static_cast<uint32_t>(c.size()), padded_length(c.size())));
  }
  // Builds the JSON object a writer of this kind would send; a shared batch also names the
  // account. A non-empty extra goes in just before "ops" and has to bring its own trailing comma.
  std::string body(std::string_view ops, std::string_view extra = "") const {
    std::string b = std::string("{\"v\":1,\"device\":\"") + kDevice + "\",";
    if (shared()) b += std::string("\"account\":\"") + kAccount + "\",";
    return b + std::string(extra) + "\"ops\":" + std::string(ops) + "}";
  }
  // Folds success into the marker "(opened)", so a table of cases can hold accepted and refused
  // inputs side by side.
  std::string error_of(crypto::ByteView sealed) const {
    auto opened = open(sealed);
    return opened.ok() ? "(opened)" : opened.error().display();
  }

  Keys keys_;
};

TEST_P(Batches, OpensWhatItSealedWithWriterAndVersion) {
  const Bytes sealed = seal(sample_ops());
  // The magic sits unencrypted in the first four bytes, so it can be read without a key.
  EXPECT_EQ(text(crypto::ByteView(sealed).first(4)), GetParam().kind->magic);
  auto opened = open(sealed);
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  EXPECT_EQ(opened->ops, sample_ops());
  EXPECT_EQ(opened->device, kDevice);
  EXPECT_EQ(opened->key_version, version());
  // A personal batch carries no account member, so the field comes back empty. In a shared batch
  // it names the member who wrote it.
  EXPECT_EQ(opened->account, shared() ? kAccount : "");
  EXPECT_NE(seal(sample_ops()), sealed) << "salt and nonce are fresh for each batch";
}

TEST_P(Batches, AnEmptyBatchIsOneBlockAndTheSizeShowsOnlyBlocks) {
  // 36 bytes of header, one 4096-byte block and the 16-byte tag make 4148. The sample operations
  // compress into the same single block, so both sizes are equal.
  EXPECT_EQ(seal({}).size(), 4148u);
  EXPECT_EQ(seal(sample_ops()).size(), 4148u);
  // The 4-byte length prefix counts towards the block: 4092 + 4 fills 4096 exactly, while 4093 + 4
  // is 4097 and takes a second block. The same step comes again between 8188 and 8189.
  struct Case {
    size_t compressed, padded;
  } cases[] = {{0, 4096}, {4092, 4096}, {4093, 8192}, {8188, 8192}, {8189, 12288}};
  for (const auto& c : cases) EXPECT_EQ(padded_length(c.compressed), c.padded) << c.compressed;
  // A body that compresses to 4093 bytes needs a second block.
  std::string incompressible;
  // A fixed seed makes the text the same on every run. The arithmetic wraps modulo 2^32, which is
  // well defined for an unsigned type.
  uint32_t x = 12345;
  // The compressed size can't be worked out from the text's length beforehand, so the text grows
  // one letter at a time and is compressed again after each.
  while (compressed(incompressible).size() < 4093) {
    x = x * 1103515245 + 12345;
    // Letters are taken from bit 16 upwards because the low bits of a generator of this type
    // repeat after a few steps, and a repeating text would compress well.
    incompressible.push_back(static_cast<char>('a' + (x >> 16) % 26));
  }
  const size_t length = compressed(incompressible).size();
  const Bytes c = compressed(incompressible);
  // The loop leaves length at 4093 or a little more, so two blocks are needed and the frame has 36
  // + 8192 + 16 = 8244 bytes.
  EXPECT_EQ(seal_plain(plaintext(c, static_cast<uint32_t>(length), padded_length(length))).size(),
            length <= 4092 ? 4148u : 8244u);
}

TEST_P(Batches, EveryAlteredRegionIsRefused) {
  const Bytes sealed = seal(sample_ops());
  // The tag is the last 16 bytes of the frame, so tag - 1 is the last byte of ciphertext.
  const size_t tag = sealed.size() - 16;
  HeldKeys with_altered_version = held();
  // The same key is filed under the flipped version, so the lookup succeeds and the refusal has to
  // come from authentication. This shows that the version is bound to the frame and doesn't just
  // select a key.
  with_altered_version.emplace(version() ^ 1, key());  // the flipped version is held too
  // The offsets follow the frame: magic 0 to 3, version 4 to 7, salt 8 to 23, nonce 24 to 35, then
  // ciphertext and tag. Apart from the version, the first and last byte of each region are
  // altered, so a boundary off by one would show. Byte 7 is the lowest byte of the big-endian
  // version.
  struct Case {
    const char* region;
    size_t at;
    bool altered_version_held;
    std::string expected;
  } cases[] = {
      {"magic", 0, false, GetParam().malformed},
      {"magic", 3, false, GetParam().malformed},
      {"version, not held", 7, false, GetParam().not_held},
      {"version, held", 7, true, GetParam().auth_failed},
      {"salt", 8, false, GetParam().auth_failed},
      {"salt", 23, false, GetParam().auth_failed},
      {"nonce", 24, false, GetParam().auth_failed},
      {"nonce", 35, false, GetParam().auth_failed},
      {"ciphertext", 36, false, GetParam().auth_failed},
      {"ciphertext", tag - 1, false, GetParam().auth_failed},
      {"tag", tag, false, GetParam().auth_failed},
      {"tag", sealed.size() - 1, false, GetParam().auth_failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.region) + " at " + std::to_string(c.at));
    auto opened = open(flipped(sealed, c.at), c.altered_version_held ? with_altered_version : held());
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().display(), c.expected);
    // The error's kind is compared just for the missing key; the other rows are settled by their
    // text.
    if (c.expected == GetParam().not_held) {
      EXPECT_EQ(opened.error().kind, GetParam().not_held_kind);
    }
  }
  Bytes negative = sealed;
  // Byte 4 is the highest byte of the version, so this sets its sign bit. Vault version 3 becomes
  // 0x80000003, which is -2147483645.
  negative[4] ^= 0x80;  // the version is signed
  // The bit is flipped on the unsigned value and the result converted back, which gives the number
  // the message should show. The " v" in front and the comma behind keep the search from matching
  // part of a longer number.
  const std::string shown = " v" + std::to_string(static_cast<int32_t>(static_cast<uint32_t>(version()) ^ 0x80000000u)) + ", ";
  EXPECT_NE(error_of(negative).find(shown), std::string::npos) << error_of(negative);
  // Checks the expected text itself: without the minus sign, the search above would prove nothing
  // about signed versions.
  EXPECT_EQ(shown.substr(0, 3), " v-");
}

TEST_P(Batches, ShortInputsAndTheOtherKindAreMalformedBeforeAnyKey) {
  const Bytes sealed = seal({});
  // No keys are held at all. Had the reader looked up the key first, the message would be the one
  // about a missing key instead of malformed. 51 is one byte less than the 36-byte header and
  // 16-byte tag together.
  EXPECT_EQ(open(crypto::ByteView(sealed).first(51), {}).error().display(), GetParam().malformed);
  EXPECT_EQ(open(Bytes(), {}).error().display(), GetParam().malformed);
  Bytes other = sealed;
  // Copies the four letters without the terminating zero, so the version behind the magic stays
  // intact and the magic is the sole difference.
  std::memcpy(other.data(), shared() ? "TQS1" : "TQT1", 4);
  EXPECT_EQ(open(other, {}).error().display(), GetParam().malformed);
  // 52 bytes is the smallest frame: a tag over an empty plaintext, which then
  // lacks its length prefix.
  const Bytes empty = seal_plain({});
  ASSERT_EQ(empty.size(), 52u);
  // Opened with the held keys, unlike the inputs above: this frame authenticates, and the missing
  // prefix shows up after decryption.
  EXPECT_EQ(error_of(empty), GetParam().malformed);
}

TEST_P(Batches, ABatchIsBoundToItsAccountOrPartition) {
  const Bytes sealed = seal(sample_ops());
  // The key version is held and the bytes are unaltered; just the id passed to the reader differs.
  // The ids take part in deriving the batch key, so the failure shows up as one of authentication
  // and can't say which id was wrong.
  auto elsewhere = shared() ? decrypt_shared_batch(held(), kOrg, "01JPARTBBBBBBBBBBBBBBBBBBB", sealed)
                            : decrypt_sync_batch(held(), kOtherAccount, sealed);
  ASSERT_FALSE(elsewhere.ok());
  EXPECT_EQ(elsewhere.error().display(), GetParam().auth_failed);
  // A shared batch is bound to two ids. The partition was changed above, so here it stays and the
  // org changes.
  if (shared()) {
    auto other_org = decrypt_shared_batch(held(), "01JORGBBBBBBBBBBBBBBBBBBBB", kPartition, sealed);
    EXPECT_EQ(other_org.error().display(), GetParam().auth_failed);
  }
}

TEST_P(Batches, TheLengthPrefixMustFitAndTrailingBytesAreIgnored) {
  const Bytes c = compressed(body("[]"));
  // This small body fits one block, so total is 4096 and at most 4092 bytes can follow the prefix.
  const size_t total = padded_length(c.size());
  // The prefix gives the true compressed length, so the reader should stop before the padding
  // whose last byte is changed next.
  Bytes trailing = plaintext(c, static_cast<uint32_t>(c.size()), total);
  trailing.back() = 0x7f;  // not zero: still ignored
  // expected is searched for anywhere in the message. With total at 4096, a prefix of 4093 claims
  // one byte more than is there and is malformed; 4092 fits exactly, passes the length check and
  // fails in the decompressor instead. The cut frame's prefix matches its cut length for the same
  // reason.
  struct Case {
    const char* what;
    Bytes padded;
    std::string expected;
  } cases[] = {
      {"prefix of the length less 3", plaintext(c, static_cast<uint32_t>(total - 3), total), GetParam().malformed},
      {"prefix of the length less 4", plaintext({}, static_cast<uint32_t>(total - 4), total), "didn't decompress"},
      {"three bytes", Bytes(3, 0), GetParam().malformed},
      {"prefix only, zero", Bytes(4, 0), "didn't decompress"},
      {"trailing bytes", trailing, "(opened)"},
      {"cut zstd frame", plaintext(crypto::ByteView(c).first(c.size() - 2), static_cast<uint32_t>(c.size() - 2), total),
       "didn't decompress"},
      {"not zstd", plaintext(crypto::bytes_of("{\"v\":1}"), 7, 4096), "didn't decompress"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // The frame is sealed with the right key, so none of these cases can be refused by
    // authentication.
    const std::string got = error_of(seal_plain(k.padded));
    EXPECT_NE(got.find(k.expected), std::string::npos) << got;
  }
}

TEST_P(Batches, TheBodyIsReadByTheJsonRules) {
  const std::string parse = GetParam().parse_failed;
  const std::string newer = std::string(shared() ? "Shared" : "Sync") + " batch format v2 is newer than this app.";
  std::string v2 = body("[]");
  // Replaces the five characters of the version member with five others, leaving the rest of the
  // body as it was.
  v2.replace(v2.find("\"v\":1"), 5, "\"v\":2");
  // The second device member holds the same value as the first, so the refusal is for the
  // repetition and not for a conflict.
  std::string twice = body("[]", std::string("\"device\":\"") + kDevice + "\",");
  // The members without their names, in the order v, device, account for a shared batch, and ops.
  // The reader takes this form as well, so the order of the members is part of the format.
  std::string positional = shared() ? std::string("[1,\"") + kDevice + "\",\"" + kAccount + "\",[]]"
                                    : std::string("[1,\"") + kDevice + "\",[]]";
  // Where expected is the parse prefix alone, the test leaves the JSON reader's wording open. The
  // body that isn't UTF-8 has its stray byte in device, a text that is read; its account member is
  // an extra one for a personal batch, and extra members are accepted.
  struct Case {
    const char* what;
    std::string body;
    std::string expected;  // a prefix of the display, or "(opened)"
  } cases[] = {
      {"v 2", v2, newer},
      {"no ops", body("[]").substr(0, body("[]").find(",\"ops\"")) + "}", parse + "missing field `ops`"},
      {"an extra member", body("[]", "\"note\":{\"x\":[1,2]},"), "(opened)"},
      {"a member twice", twice, parse + "duplicate field `device`"},
      {"the array form", positional, "(opened)"},
      {"text after the value", body("[]") + " x", parse},
      {"whitespace after the value", body("[]") + " \n\t", "(opened)"},
      {"an unknown op", body("[{\"op\":\"rename\"}]"), parse},
      {"a read text not UTF-8", "{\"v\":1,\"device\":\"\xff\",\"account\":\"a\",\"ops\":[]}", parse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string got = error_of(seal_body(c.body));
    // Compares just as many characters as expected has, so whatever follows the prefix is allowed.
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << got;
  }
}

// The name becomes the suffix of the test's name, where gtest takes letters, digits and
// underscores, so a new variant's name has to keep to those.
INSTANTIATE_TEST_SUITE_P(Kinds, Batches, ::testing::ValuesIn(kVariants),
                         [](const auto& info) { return std::string(info.param.name); });

using tq::testing::zstd_rle_bomb;

TEST(BatchExpansion, DecompressionStopsAtItsLimit) {
  // The stream holds 8 blocks of 128 KiB, so it would expand to 1 MiB. The limit of 1000 falls
  // inside the first block.
  auto capped = crypto::zstd_read_capped(zstd_rle_bomb(8), 1000);
  ASSERT_FALSE(capped.ok());
  EXPECT_EQ(capped.error().fault, crypto::ZstdReadFault::kTooLarge);
  // The limit is inclusive: a stream that expands to exactly that many bytes is read whole.
  auto whole = crypto::zstd_read_capped(zstd_rle_bomb(8), 8 * 128 * 1024);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->size(), 8u * 128 * 1024);
  // Two frames one after the other are one stream.
  Bytes two = crypto::zstd_compress(crypto::bytes_of("ab")).value();
  const Bytes second = crypto::zstd_compress(crypto::bytes_of("cd")).value();
  two.insert(two.end(), second.begin(), second.end());
  auto both = crypto::zstd_read_capped(two, kMaxBatchBodyBytes);
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(text(*both), "abcd");
  // The missing byte belongs to the second frame. The first one is complete, yet its "ab" must not
  // be returned as if it were the entire stream.
  auto cut = crypto::zstd_read_capped(crypto::ByteView(two).first(two.size() - 1), kMaxBatchBodyBytes);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().fault, crypto::ZstdReadFault::kCutShort);
}

TEST(BatchExpansion, ABatchMayExpandTo256MiBAndNotOneByteMore) {
  Keys keys;
  const DeriveBatchKey derive = personal_batch_key(kAccount);
  // Blank space after the value is allowed, so the body can be as long as
  // the test needs.
  std::string body = std::string("{\"v\":1,\"device\":\"") + kDevice + "\",\"ops\":[]}";
  // Spaces bring the text to one byte past the cap, 268435457 bytes. They compress to very little,
  // so the sealed frame stays small and the expansion is the one limit in play.
  body.resize(kMaxBatchBodyBytes + 1, ' ');
  // seal_frame doesn't apply the reader's cap, which is why a frame that is too long can be made
  // here at all.
  auto too_long = seal_frame(kPersonalFrame, keys.vault.key, keys.vault.version, derive, body);
  ASSERT_TRUE(too_long.ok());
  EXPECT_EQ(decrypt_sync_batch(keys.vaults(), kAccount, too_long.value()).error().display(),
            "A sync batch expands beyond 256 MiB. Not applying it.");
  // One space less puts the text at exactly 268435456 bytes, the largest a reader accepts.
  body.pop_back();
  auto exact = seal_frame(kPersonalFrame, keys.vault.key, keys.vault.version, derive, body);
  body = std::string();
  ASSERT_TRUE(exact.ok());
  auto opened = decrypt_sync_batch(keys.vaults(), kAccount, exact.value());
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  EXPECT_TRUE(opened->ops.empty());

  // A few kilobytes that would expand far beyond the cap stop at it.
  const Bytes bomb = zstd_rle_bomb(4 * 1024);  // 512 MiB
  Bytes padded(padded_length(bomb.size()), 0);
  // Just the two low bytes of the big-endian prefix are written and the upper two stay zero. That
  // is right for a length under 65536, which the assertion below makes certain.
  padded[2] = static_cast<uint8_t>(bomb.size() >> 8);
  padded[3] = static_cast<uint8_t>(bomb.size());
  ASSERT_LT(bomb.size(), 65536u);
  std::memcpy(padded.data() + 4, bomb.data(), bomb.size());
  // Goes through seal_padded because the bomb is already a zstd stream; seal_frame would compress
  // it a second time.
  const Bytes sealed = seal_padded(kPersonalFrame, keys.vault.key, keys.vault.version, derive, padded);
  EXPECT_EQ(decrypt_sync_batch(keys.vaults(), kAccount, sealed).error().display(),
            "A sync batch expands beyond 256 MiB. Not applying it.");
}

// Bytes worked out by an independent ChaCha20-Poly1305 over the length, the
// body's zstd frame (one raw block) and the padding: the frame stays byte
// for byte, and its reader opens it.
TEST(BatchFormat, SealsToKnownBytesAndOpensThem) {
  const crypto::Secret32 key = tq::testing::fixed_seal_key();
  const crypto::SealedHeader header = tq::testing::fixed_sealed_header();
  const std::string body = R"({"v":1,"device":"d","ops":[]})";
  auto sealed = crypto::seal_in_format(frame_format(kPersonalFrame), key, header, {}, crypto::bytes_of(body));
  ASSERT_TRUE(sealed.ok());
  ASSERT_EQ(sealed->size(), 4148u);
  // The 36 bytes of header: magic, version, salt and nonce, as they stand unencrypted in front of
  // the ciphertext.
  EXPECT_EQ(crypto::to_hex(crypto::ByteView(*sealed).first(36)),
            "5451533100000007a0a1a2a3a4a5a6a7a8a9aaabacadaeafc0c1c2c3c4c5c6c7c8c9cacb");
  EXPECT_EQ(crypto::to_hex(crypto::ByteView(*sealed).last(16)), "b428286f90bf4897f57222d3300abebb");
  // The digest covers all 4148 bytes. Since the ciphertext depends on the compressed form of the
  // body, a zstd library that packs this text differently fails here too, even when its frames
  // open correctly.
  EXPECT_EQ(crypto::sha256_hex(*sealed), "91016df33ab9affbdd5cbc9688bffc2f2fe9618527a5ee1e538b558414e14bd4");

  int32_t version = 0;
  // Takes the place of the real derivation: it ignores the held key and returns the fixed one the
  // frame was sealed with, and checks on the way that the reader passes on the salt found in the
  // header.
  const DeriveBatchKey fixed = [&](const crypto::Secret32&, const Salt16& salt) {
    EXPECT_EQ(salt, header.salt);
    return key;
  };
  // The header carries version 7, so a key has to be held under 7 before the derivation is called
  // at all. The version found comes back through the last argument.
  auto opened = open_frame(kPersonalFrame, {{7, key}}, fixed, *sealed, version);
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  EXPECT_EQ(text(*opened), body);
  EXPECT_EQ(version, 7);
}

// A base small enough is the batch an ordinary seal makes, and opens; one
// whose ops seal past 64 MiB (noise in its embeddings, 96 MiB of it) is
// none; compressed on threads of its own or not.
TEST(BatchUpload, ABasePastSixtyFourMiBIsNone) {
  const Keys keys;
  // Both ways of compressing are run: without threads of its own (0) and with three. The empty
  // argument before it means that no piece runner is given.
  for (const size_t threads : {size_t{0}, size_t{3}}) {
    auto small = encrypt_sync_base(keys.vault, kAccount, kDevice, sample_ops(), {}, threads);
    ASSERT_TRUE(small.ok());
    ASSERT_TRUE(small.value().has_value());
    // The first star unwraps the Result, the second the optional inside it.
    auto opened = decrypt_sync_batch(keys.vaults(), kAccount, **small);
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    EXPECT_EQ(opened->ops, sample_ops());
  }

  std::vector<records::SyncOp> large;
  // State of a xorshift generator. It has to start from something other than zero, since zero
  // would stay zero for good. The fixed start keeps the noise the same on every run.
  uint64_t x = 88172645463325252ull;
  std::string raw(64 << 10, '\0');
  // 1536 pieces of 64 KiB are 96 MiB of noise, or 128 MiB once in base64. That is below the 256
  // MiB a reader expands, so the refusal comes from the sealed size: noise can't be packed much
  // below 96 MiB, well over 64.
  for (int n = 0; n < 1536; ++n) {
    for (char& c : raw) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x);
    }
    // Relies on the first sample operation being a Create; std::get throws for any other
    // alternative.
    records::SyncOp::Create create = std::get<records::SyncOp::Create>(sample_ops()[0].value);
    create.embedding = base::encode_base64(raw);
    large.push_back(records::SyncOp{create});
  }
  for (const size_t threads : {size_t{0}, size_t{3}}) {
    auto over = encrypt_sync_base(keys.vault, kAccount, kDevice, large, {}, threads);
    ASSERT_TRUE(over.ok()) << over.error().display();
    // Too large is not an error: the call succeeds and the optional is empty, so a caller has to
    // check both.
    EXPECT_FALSE(over.value().has_value()) << threads;
  }
}

// A base whose text passes what a reader lets a batch expand to is none,
// though it compresses to a few kilobytes: every reader would refuse it.
TEST(BatchUpload, ABasePastWhatAReaderExpandsIsNoneHoweverSmallItSeals) {
  const Keys keys;
  std::vector<records::SyncOp> ops;
  records::SyncOp::Create create = std::get<records::SyncOp::Create>(sample_ops()[0].value);
  create.text.assign(size_t{1} << 20, 'a');
  // The loop runs for 0, 1, up to 256 MiB inclusive and so adds 257 operations of 1 MiB each.
  // Their text alone passes the cap, whatever the JSON around it adds.
  for (size_t bytes = 0; bytes <= kMaxBatchBodyBytes; bytes += create.text.size()) ops.push_back(records::SyncOp{create});
  auto over = encrypt_sync_base(keys.vault, kAccount, kDevice, ops);
  ASSERT_TRUE(over.ok()) << over.error().display();
  EXPECT_FALSE(over.value().has_value());
}

// A base whose text is written in pieces (here the last piece first, on one
// thread, then compressed in order as a stream) carries the very text an
// ordinary seal writes, at every count around a piece's size, control
// characters and quotes included; so does one written and compressed piece
// after piece without a runner, and one compressed on threads of its own.
TEST(BatchUpload, ABaseWrittenInPiecesHoldsTheTextOfOneWriter) {
  const Keys keys;
  // Runs prepare for all pieces from last to first, then apply from first to last. Preparing must
  // therefore not depend on an earlier piece, while applying may, because it feeds one compressed
  // stream.
  const PieceRunner backwards = [](size_t n, const std::function<void(size_t)>& prepare,
                                   const std::function<void(size_t)>& apply) {
    // Testing before decrementing ends the loop properly for an unsigned index, and it does
    // nothing when n is 0.
    for (size_t i = n; i-- > 0;) prepare(i);
    for (size_t i = 0; i < n; ++i) apply(i);
  };
  // Opens a frame as far as its JSON text. The sealed bytes themselves can't be compared, since
  // salt and nonce differ from one seal to the next.
  const auto body_of = [&](crypto::ByteView sealed) {
    int32_t version = 0;
    auto opened = open_frame(kPersonalFrame, keys.vaults(), personal_batch_key(kAccount), sealed, version);
    EXPECT_TRUE(opened.ok()) << opened.error().display();
    return opened.ok() ? text(*opened) : std::string();
  };
  // 511, 512 and 513 lie around one piece's size and 1030 reaches into a third piece. These are
  // the counts where a comma between pieces could be lost or doubled; 0 and 1 cover a list without
  // any comma.
  for (const size_t count : {size_t{0}, size_t{1}, size_t{511}, size_t{512}, size_t{513}, size_t{1030}}) {
    std::vector<records::SyncOp> ops;
    for (size_t n = 0; n < count; ++n) {
      records::SyncOp op = sample_ops()[n % 3];
      // Creates get a text of their own, so a piece out of place or written twice changes the
      // body. The tab, quotes, newline and control character all need escaping in JSON.
      if (auto* create = std::get_if<records::SyncOp::Create>(&op.value))
        create->text = "line " + std::to_string(n) + "\t\"quoted\"\n\x01";
      ops.push_back(std::move(op));
    }
    auto whole = encrypt_sync_batch(keys.vault, kAccount, kDevice, ops);
    auto pieces = encrypt_sync_base(keys.vault, kAccount, kDevice, ops, backwards);
    auto in_turn = encrypt_sync_base(keys.vault, kAccount, kDevice, ops);
    auto on_threads = encrypt_sync_base(keys.vault, kAccount, kDevice, ops, backwards, 2);
    ASSERT_TRUE(whole.ok() && pieces.ok() && in_turn.ok() && on_threads.ok());
    ASSERT_TRUE(pieces->has_value() && in_turn->has_value() && on_threads->has_value()) << count;
    // The ordinary seal is the reference for all three other ways of writing the same operations.
    EXPECT_EQ(body_of(**pieces), body_of(*whole)) << count;
    EXPECT_EQ(body_of(**in_turn), body_of(*whole)) << count;
    EXPECT_EQ(body_of(**on_threads), body_of(*whole)) << count;
    // Equal text isn't the whole promise, so the batch written in pieces also goes through the
    // full reader and has to give back the operations.
    auto opened = decrypt_sync_batch(keys.vaults(), kAccount, **pieces);
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    EXPECT_EQ(opened->ops, ops) << count;
  }
}

TEST(BatchUpload, ExactlySixtyFourMiBIsSentAndOneByteMoreIsNot) {
  // The limit is inclusive, as the cap on expansion is. No frame is needed to test it, because the
  // check takes just the size.
  EXPECT_TRUE(check_sealed_batch_size(kMaxSealedBatchBytes).ok());
  EXPECT_TRUE(check_sealed_batch_size(52).ok());
  auto over = check_sealed_batch_size(kMaxSealedBatchBytes + 1);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().display(), "A sync batch came out larger than 64 MiB.");
  // Pins the number itself (64 * 1024 * 1024), since the checks above would hold for any value of
  // the constant.
  EXPECT_EQ(kMaxSealedBatchBytes, 67108864u);
}

}  // namespace
}  // namespace tq::sync_frames
