// The recovery phrase: standard BIP-39 for 256 bits (checked against Debian's
// python3-mnemonic in both directions), the embedded word list is the
// published one, typed phrases are read leniently but checked strictly, and
// the team words follow their inputs.
#include <gtest/gtest.h>

#include <sstream>

#include "account/bip39_english.h"
#include "account/recovery_phrase.h"
#include "common/run_program.h"
#include "crypto/sha256.h"

namespace tq::account {
namespace {

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  // The blank goes before each word but the first, so there is none at either end.
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Fixed entropy, so a failure can be repeated. Arithmetic wraps at 256: seed 9 starts with 279 -
// 256 = 23, then 30. Different seeds always differ in their first byte, because 31 is odd.
RecoveryEntropy entropy_with(uint8_t seed) {
  RecoveryEntropy e;
  for (size_t i = 0; i < 32; ++i) e[i] = static_cast<uint8_t>(seed * 31 + i * 7);
  return e;
}

TEST(Bip39WordList, IsThePublishedEnglishList) {
  // The hash covers the whole embedded text, so a changed, missing or reordered word, or a
  // different line ending, fails here. Any such change would alter what existing phrases mean.
  EXPECT_EQ(crypto::sha256_hex(crypto::bytes_of(kBip39EnglishText)),
            "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda");
  EXPECT_EQ(bip39_word(0), "abandon");
  EXPECT_EQ(bip39_word(2047), "zoo");
  EXPECT_EQ(bip39_index("zoo"), 2047u);
  // The lookup itself is exact about case; lowering typed words is the work of phrase_to_entropy.
  EXPECT_EQ(bip39_index("Zoo"), std::nullopt);
  EXPECT_EQ(bip39_index(""), std::nullopt);
}

// 256 bits of entropy and 8 of checksum make 264, or 24 words of 11 bits. The first 23 words cover
// 253 zero bits; the last holds the 3 that remain and the checksum, the first byte of the SHA-256
// of 32 zero bytes. That byte is 0x66, or 102, the index of art.
TEST(RecoveryPhrase, ZeroEntropyIsTheBip39Vector) {
  const auto words = entropy_to_phrase(RecoveryEntropy());
  ASSERT_EQ(words.size(), 24u);
  for (size_t i = 0; i < 23; ++i) EXPECT_EQ(words[i], "abandon");
  EXPECT_EQ(words[23], "art");
}

TEST(RecoveryPhrase, AgreesWithPythonMnemonicBothWays) {
  std::string hex_lines;
  std::vector<RecoveryEntropy> entropies;
  for (uint8_t seed = 0; seed < 12; ++seed) {
    // Eleven fixed patterns, and one random value so that runs also reach other inputs.
    entropies.push_back(seed == 11 ? crypto::random_secret32() : entropy_with(seed));
    hex_lines += crypto::to_hex(entropies.back().view()) + "\n";
  }
  // Each line in: the peer's phrase for the entropy, then the entropy it reads
  // back from our phrase.
  std::string ours;
  for (const auto& e : entropies) ours += joined(entropy_to_phrase(e)) + "\n";
  // With -c, argv[1] is the first text after the script. Two lines are printed for each entropy,
  // and the reading loop below depends on that order.
  const std::string script =
      "import sys\n"
      "from mnemonic import Mnemonic\n"
      "m = Mnemonic('english')\n"
      "hexes, phrases = sys.argv[1].split(), sys.argv[2].strip().split('\\n')\n"
      "for h, p in zip(hexes, phrases):\n"
      "    print(m.to_mnemonic(bytes.fromhex(h)))\n"
      "    print(bytes(m.to_entropy(p)).hex())\n";
  // Needs this interpreter with the mnemonic module installed; without them the test fails and is
  // not skipped.
  const auto run = testing::run_program("/usr/bin/python3", {"-c", script, hex_lines, ours});
  ASSERT_TRUE(run.success) << run.err;
  std::istringstream lines(run.out);
  for (const auto& e : entropies) {
    std::string their_phrase, their_entropy;
    std::getline(lines, their_phrase);
    std::getline(lines, their_entropy);
    EXPECT_EQ(joined(entropy_to_phrase(e)), their_phrase);
    EXPECT_EQ(their_entropy, crypto::to_hex(e.view()));
    auto back = phrase_to_entropy(their_phrase);
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_TRUE(*back == e);
  }
}

TEST(RecoveryPhrase, TypedPhrasesAreReadLeniently) {
  const RecoveryEntropy entropy = entropy_with(3);
  const auto words = entropy_to_phrase(entropy);
  // Upper and mixed case, runs of blanks, tabs, line feeds and no-break
  // spaces (Unicode white space) between words.
  std::string messy = "  \n";
  for (size_t i = 0; i < words.size(); ++i) {
    std::string w = words[i];
    // The casts matter: toupper is undefined for a negative char. Words at even positions get a
    // capital first letter.
    if (i % 2 == 0) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
    // Position 5 is odd, so this word was still in lower case; it now becomes capitals throughout.
    if (i == 5) {
      for (char& c : w) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    messy += w + (i % 3 == 0 ? "\t\t" : i % 3 == 1 ? "\xc2\xa0" : "\n");
  }
  auto read = phrase_to_entropy(messy);
  ASSERT_TRUE(read.ok()) << read.error().display();
  EXPECT_TRUE(*read == entropy);
}

TEST(RecoveryPhrase, Refusals) {
  const auto words = entropy_to_phrase(entropy_with(9));
  // Replaces a word and keeps the count at 24, so the count check passes and the refusal has to
  // name the word.
  auto with = [&](size_t index, const std::string& replacement) {
    auto copy = words;
    copy[index] = replacement;
    return joined(copy);
  };
  auto first23 = std::vector<std::string>(words.begin(), words.end() - 1);
  auto plus1 = words;
  plus1.push_back("abandon");
  // Swapping two different words keeps every word valid but breaks the
  // checksum (for this entropy; an 8-bit checksum passes 1 swap in 256).
  auto swapped = words;
  // The search for a word unlike the first is needed because swapping two equal words would leave
  // the phrase valid, and it would then be accepted.
  size_t other = 1;
  while (swapped[other] == swapped[0]) ++other;
  std::swap(swapped[0], swapped[other]);
  struct Case {
    const char* name;
    std::string phrase;
    std::string message;
  };
  // Refused words are quoted in lower case, as they were looked up, so ZOOO is reported as zooo.
  // The accented capital is lowered too, which a conversion limited to ASCII would not do.
  const Case cases[] = {
      {"23 words", joined(first23), "expected 24 words, got 23"},
      {"25 words", joined(plus1), "expected 24 words, got 25"},
      {"empty", "", "expected 24 words, got 0"},
      {"blanks only", " \n\t ", "expected 24 words, got 0"},
      {"typo", with(4, "abandonn"), "\"abandonn\" is not a recovery word"},
      {"accent", with(2, "caf\xc3\xa9"), "\"caf\xc3\xa9\" is not a recovery word"},
      {"upper-case typo", with(2, "ZOOO"), "\"zooo\" is not a recovery word"},
      {"upper-case accent", with(2, "CAF\xc3\x89"), "\"caf\xc3\xa9\" is not a recovery word"},
      {"swapped", joined(swapped), "the words don't check out; one is probably mistyped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = phrase_to_entropy(c.phrase);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, CryptoError::Kind::kPhrase);
    EXPECT_EQ(r.error().text, c.message);
  }
}

TEST(RecoveryPhrase, RecoveryKeysDependOnEntropyAndAccount) {
  const RecoveryEntropy entropy = entropy_with(1);
  // Worked out twice from the same inputs: a recovery key that varied between runs could never
  // open what was sealed to it.
  EXPECT_EQ(derive_recovery_key(entropy, "a"), derive_recovery_key(entropy_with(1), "a"));
  EXPECT_NE(derive_recovery_key(entropy, "a"), derive_recovery_key(entropy, "b"));
  EXPECT_NE(derive_recovery_key(entropy, "a"), derive_recovery_key(entropy_with(2), "a"));
  const auto signer = derive_recovery_sign_key(entropy, "a");
  // Same entropy and account, yet the signing key must not coincide with the other recovery key.
  EXPECT_NE(signer.public_key(), derive_recovery_key(entropy, "a"));
  EXPECT_NE(signer.public_key(), derive_recovery_sign_key(entropy, "b").public_key());
  EXPECT_TRUE(crypto::verify_ed25519(signer.public_key(), crypto::bytes_of("x"), signer.sign(crypto::bytes_of("x"))));
}

TEST(TeamWords, SixWordsThatFollowEveryInput) {
  crypto::Digest32 genesis{};
  genesis.fill(0x11);
  const auto words = team_words("org-1", "acct-1", genesis);
  EXPECT_EQ(words, team_words("org-1", "acct-1", genesis));
  for (const auto& w : words) EXPECT_TRUE(bip39_index(w).has_value()) << w;
  crypto::Digest32 other_genesis = genesis;
  // One bit in the last byte, so a hash cut short on its way into the words would be noticed.
  other_genesis[31] ^= 1;
  for (const auto& changed : {team_words("org-2", "acct-1", genesis), team_words("org-1", "acct-2", genesis),
                              team_words("org-1", "acct-1", other_genesis)}) {
    // Each list differs from the first in one input. A word can still agree by chance, 1 in 2048
    // for each of the six places, so one match is allowed and two are not.
    size_t same = 0;
    for (size_t i = 0; i < 6; ++i) same += changed[i] == words[i];
    EXPECT_LE(same, 1u);
  }
}

}  // namespace
}  // namespace tq::account
