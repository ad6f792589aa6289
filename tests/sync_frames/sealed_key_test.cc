// Sealed key blobs: names up to 255 bytes, every region altered, blobs
// stored under the wrong project id, plaintexts that name no key or hold no
// text, the project ids and value hashes every computer must agree on.
#include <gtest/gtest.h>

#include <cstring>

#include "common/fixed_seal.h"
#include "frame_fixture.h"
#include "sync_frames/sealed_key.h"

namespace tq::sync_frames {
namespace {

using account::AccountError;
using crypto::Bytes;
using namespace testing;

// 14 bytes long. The plaintext cases below write that length as the number 14, so a change here
// means changing them too.
constexpr char kName[] = "OPENAI_API_KEY";
// Holds one character of two bytes in UTF-8, so a count of characters where bytes are meant would
// give a wrong size.
constexpr char kValue[] = "sk-test-\xC3\xA9-0123456789";

// seal() makes blobs the ordinary way. For the blobs no writer would make, tests hand the bytes of
// plain() to seal_key_plaintext, which seals them under any project id they name.
class SyncedKeys : public ::testing::Test {
 protected:
  Bytes seal(std::string_view name, std::string_view value) const {
    auto blob = seal_synced_key(keys_.vault, kAccount, name, crypto::bytes_of(value));
    EXPECT_TRUE(blob.ok());
    return blob.ok() ? blob.value() : Bytes();
  }
  // The id a blob for this name is stored under. It depends on the vault key and the account, so
  // it is worked out and not written down as a constant.
  std::string project(std::string_view name) const { return derive_project_name_key(keys_.vault, kAccount, name); }
  // The project id is passed separately from the blob, so a test can present a blob at a place it
  // wasn't sealed for.
  std::string error_of(crypto::ByteView blob, std::string_view project_id) const {
    auto opened = open_synced_key(keys_.vaults(), kAccount, project_id, blob);
    return opened.ok() ? "(opened)" : opened.error().display();
  }
  // The layout inside a blob: one byte for the name's length, the name, then the value up to the
  // end. The length byte is given apart from the name so that the two can disagree.
  static Bytes plain(uint8_t length_byte, std::string_view name, std::string_view value) {
    Bytes p{length_byte};
    p.insert(p.end(), name.begin(), name.end());
    p.insert(p.end(), value.begin(), value.end());
    return p;
  }

  Keys keys_;
};

TEST_F(SyncedKeys, OpensWhatItSealedUnderTheNamesProjectId) {
  const Bytes blob = seal(kName, kValue);
  EXPECT_EQ(text(crypto::ByteView(blob).first(4)), "TQK1");
  // Unlike a batch, a key blob isn't padded: 36 bytes of header, 16 of tag, the length byte, 14 of
  // name and 21 of value come to 88.
  EXPECT_EQ(blob.size(), 52u + 1 + std::strlen(kName) + std::strlen(kValue));
  auto opened = open_synced_key(keys_.vaults(), kAccount, project(kName), blob);
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  EXPECT_EQ(opened->name, kName);
  EXPECT_EQ(text(opened->value.view()), kValue);
  EXPECT_NE(seal(kName, kValue), blob) << "fresh salt and nonce";
  // An empty value is a valid one and differs from an empty plaintext, which is refused further
  // down.
  auto empty_value = open_synced_key(keys_.vaults(), kAccount, project(kName), seal(kName, ""));
  ASSERT_TRUE(empty_value.ok());
  EXPECT_TRUE(empty_value->value.empty());
}

TEST_F(SyncedKeys, NamesUpTo255Bytes) {
  // The name's length is stored in a single byte, so 255 is the longest that fits.
  const std::string longest(255, 'K');
  auto opened = open_synced_key(keys_.vaults(), kAccount, project(longest), seal(longest, "v"));
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->name, longest);
  auto refused = seal_synced_key(keys_.vault, kAccount, std::string(256, 'K'), crypto::bytes_of("v"));
  ASSERT_FALSE(refused.ok());
  // 256 would wrap round to 0 in the length byte, so the writer refuses the name before it seals
  // anything.
  EXPECT_EQ(refused.error().kind, AccountError::Kind::kState);
  EXPECT_EQ(refused.error().text, "key name too long");
}

TEST_F(SyncedKeys, EveryAlteredRegionIsRefused) {
  const Bytes blob = seal(kName, kValue);
  const std::string id = project(kName);
  const std::string malformed = "A synced key is malformed.";
  const std::string auth = "A synced key failed authentication (wrong key, wrong id, or altered).";
  // The same header layout as a batch, with the ciphertext starting at 36. Flipping byte 7 turns
  // v3 into v2, which isn't held. size - 17 is the last byte in front of the tag.
  struct Case {
    const char* region;
    size_t at;
    std::string expected;
  } cases[] = {
      {"magic", 0, malformed},
      {"magic", 3, malformed},
      {"version", 7, "A synced key needs vault key v2, which this computer doesn't hold. Sync keys first."},
      {"salt", 8, auth},
      {"salt", 23, auth},
      {"nonce", 24, auth},
      {"nonce", 35, auth},
      {"ciphertext", 36, auth},
      {"ciphertext", blob.size() - 17, auth},
      {"tag", blob.size() - 16, auth},
      {"tag", blob.size() - 1, auth},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.region) + " at " + std::to_string(c.at));
    EXPECT_EQ(error_of(flipped(blob, c.at), id), c.expected);
  }
  auto missing = open_synced_key(keys_.vaults(), kAccount, id, flipped(blob, 7));
  EXPECT_EQ(missing.error().kind, AccountError::Kind::kMissing) << "a later run tries it again";
  // Held under the altered version too: the version is bound into the key
  // and the associated data.
  HeldKeys both = keys_.vaults();
  // With the same key filed under version 2 the lookup succeeds, so this refusal is one of
  // authentication and no longer of a missing key.
  both.emplace(2, keys_.vault.key);
  auto rebound = open_synced_key(both, kAccount, id, flipped(blob, 7));
  EXPECT_EQ(rebound.error().display(), auth);
  EXPECT_EQ(error_of(crypto::ByteView(blob).first(51), id), malformed);
}

TEST_F(SyncedKeys, ABlobOpensOnlyWhereItWasStored) {
  const Bytes blob = seal(kName, kValue);
  const std::string auth = "A synced key failed authentication (wrong key, wrong id, or altered).";
  // The blob and the key are right, but the id it is opened under belongs to another name. The id
  // is authenticated along with the blob, so this fails before the name inside is looked at.
  EXPECT_EQ(error_of(blob, project("ANTHROPIC_API_KEY")), auth);
  auto other_account = open_synced_key(keys_.vaults(), kOtherAccount, project(kName), blob);
  EXPECT_EQ(other_account.error().display(), auth);
  // Sealed for the id of another name: authenticates, but the name inside
  // does not lead there.
  const Bytes misfiled = seal_key_plaintext(keys_.vault, kAccount, project("OTHER_KEY"), plain(14, kName, kValue));
  // Here the id given to the reader is the one the blob was sealed for, so authentication passes.
  // Just the comparison with the id derived from the decrypted name can catch it.
  EXPECT_EQ(error_of(misfiled, project("OTHER_KEY")), "A synced key's name does not match where it was stored.");
}

TEST_F(SyncedKeys, PlaintextsThatHoldNoKey) {
  const std::string id = project(kName);
  // The blobs are sealed under the id they are opened with, so what is refused is the plaintext. A
  // length byte of 0 gives an empty name, which is readable but leads to another id. A length of
  // 15 reaches past the 14 bytes that follow, while 14 uses them up and leaves an empty value.
  struct Case {
    const char* what;
    Bytes plaintext;
    std::string expected;
  } cases[] = {
      {"empty", {}, "A synced key is empty."},
      {"length byte only", plain(0, "", ""), "A synced key's name does not match where it was stored."},
      {"name longer than the rest", plain(15, kName, ""), "A synced key has no readable name."},
      {"name as long as the rest", plain(14, kName, ""), "(opened)"},
      {"name not UTF-8", plain(14, "OPENAI_API_KE\xff", ""), "A synced key has no readable name."},
      {"value not UTF-8", plain(14, kName, "\xc3("), "A synced key isn't text."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes blob = seal_key_plaintext(keys_.vault, kAccount, id, c.plaintext);
    if (c.plaintext.empty()) {
      // An empty plaintext adds nothing to the header and tag, so this is the smallest blob there
      // can be.
      EXPECT_EQ(blob.size(), 52u);
    }
    EXPECT_EQ(error_of(blob, id), c.expected);
  }
}

TEST_F(SyncedKeys, ProjectIdsAndValueHashes) {
  const std::string id = project(kName);
  // "key-" followed by 32 hex digits.
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id.substr(0, 4), "key-");
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  EXPECT_EQ(project(kName), id) << "the same on every computer";
  // The same key bytes under another version number, to show that the id depends on the key and
  // not on its version.
  const account::VaultKey next{keys_.vault.key, 4};
  EXPECT_EQ(derive_project_name_key(next, kAccount, kName), id) << "the version is not part of the id";
  const account::VaultKey rotated{crypto::random_secret32(), 4};
  // A new vault key moves a name to another id, so blobs stored before a rotation aren't found
  // under the new id.
  EXPECT_NE(derive_project_name_key(rotated, kAccount, kName), id);
  EXPECT_NE(derive_project_name_key(keys_.vault, kOtherAccount, kName), id);

  const std::string salt = "0123456789abcdef0123456789abcdef";
  const std::string h = synced_value_hash(salt, kAccount, kName, crypto::bytes_of(kValue));
  ASSERT_EQ(h.size(), 16u);
  EXPECT_NE(synced_value_hash(salt, kAccount, kName, crypto::bytes_of("other")), h);
  // The zero bytes between the parts keep "ab"+"c" apart from "a"+"bc".
  EXPECT_NE(synced_value_hash(salt, kAccount, "AB", crypto::bytes_of("C")),
            synced_value_hash(salt, kAccount, "A", crypto::bytes_of("BC")));
  // Hashes of different lengths can match when the longer one begins with the shorter. The next
  // two lines set the floor: 15 equal characters are too few, and an empty hash matches nothing.
  EXPECT_TRUE(synced_value_hashes_match(h, h + "ff"));
  EXPECT_FALSE(synced_value_hashes_match(h.substr(0, 15), h.substr(0, 15)));
  EXPECT_FALSE(synced_value_hashes_match(h, ""));
}

// Bytes worked out by an independent ChaCha20-Poly1305 with the header's
// first 24 bytes and the project id as associated data: the blob stays byte
// for byte.
TEST(SyncedKeyFormat, SealsToKnownBytesAndOpensThem) {
  const crypto::Secret32 key = tq::testing::fixed_seal_key();
  // Written out by hand in the blob's layout: length 3, the name "abc", then the value. Fixing the
  // bytes keeps the known result independent of the code that builds plaintexts.
  const Bytes plaintext = {3, 'a', 'b', 'c', 'v', 'a', 'l', 'u', 'e'};
  const Bytes expected = tq::testing::bytes_from_hex(
      "54514b3100000007a0a1a2a3a4a5a6a7a8a9aaabacadaeafc0c1c2c3c4c5c6c7c8c9cacb1a994de742ac7b4bd82abb720ce792cd1f7c"
      "17ac424c8adb58");
  // The fixed header supplies the salt and nonce that an ordinary seal draws at random, which is
  // what makes the result repeatable.
  auto sealed = crypto::seal_packed_in_format(kSyncedKeyFormat, key, tq::testing::fixed_sealed_header(),
                                              crypto::bytes_of("key-0123"), plaintext);
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(*sealed, expected);
  // Opens the written-out bytes and not the sealed result, so the reader is tested even if the
  // writer should change along with it.
  auto opened = crypto::open_packed_in_format(kSyncedKeyFormat, key, expected, crypto::bytes_of("key-0123"));
  ASSERT_TRUE(opened.ok());
  const crypto::ByteView opened_text = opened->view();
  EXPECT_EQ(Bytes(opened_text.begin(), opened_text.end()), plaintext);
  // One character of the project id differs while key and blob are the same, so the id alone
  // decides whether the blob opens.
  EXPECT_FALSE(crypto::open_packed_in_format(kSyncedKeyFormat, key, expected, crypto::bytes_of("key-0124")).ok());
}

}  // namespace
}  // namespace tq::sync_frames
