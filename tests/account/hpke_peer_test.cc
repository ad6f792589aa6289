// Each of the three wraps sealed here and opened by an independent HPKE
// implementation (npm @hpke/core, pinned in hpke_peer/), and sealed there
// and opened here: both sides agree on the suite, the modes, the labels'
// use as info and the associated data.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "account/key_wraps.h"
#include "account/labels.h"
#include "account/recovery_phrase.h"
#include "common/run_program.h"
#include "crypto/hkdf.h"
#include "crypto/sha256.h"

namespace tq::account {
namespace {

using crypto::Bytes;
using crypto::random_secret32;
using crypto::to_hex;
using Json = nlohmann::json;

// Reads two digits at a time, so "fb01" gives the bytes 0xfb and 0x01. A last odd digit is dropped
// without notice, and std::stoi throws on a pair it can't read as a number.
Bytes unhex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}
// Labels and associated data travel to the peer as hex, like the keys, so the JSON strings stand
// for the exact bytes.
std::string hex_text(std::string_view text) { return to_hex(crypto::bytes_of(text)); }

// Runs the peer over the operations; fails the test when it cannot.
Json run_peer(const Json& ops) {
  const std::filesystem::path dir = std::filesystem::path(TQ_SOURCE_DIR) / "tests/account/hpke_peer";
  // ADD_FAILURE records the failure but doesn't leave the function. The empty array returned here
  // then fails the size ASSERT in the calling test, which stops before it indexes a result.
  if (!std::filesystem::exists(dir / "node_modules/@hpke/core")) {
    ADD_FAILURE() << "the HPKE peer is not installed; run scripts/install-npm-peer tests/account/hpke_peer "
                     "(scripts/setup does)";
    return Json::array();
  }
  // After -c and its script, sh takes the next arguments as $0 and $1. The JSON therefore reaches
  // node as one quoted argument that the shell never parses, and exec makes node's exit status the
  // one checked below.
  const auto run = testing::run_program("/bin/sh", {"-c", "exec node \"$0\" \"$1\"", (dir / "hpke_peer.cjs").string(),
                                                    ops.dump()});
  if (!run.success) {
    ADD_FAILURE() << "peer failed: " << run.err;
    return Json::array();
  }
  return Json::parse(run.out);
}

// Fresh keys for one test run. The versions 3, 5 and 2 differ, so a mixed-up version changes the
// associated data. The text methods below repeat these numbers as literals and must change with
// them. recovery_pub stays zero until a test derives it from entropy for the account "acct".
struct Parties {
  Secret32 sender_agree = random_secret32();
  Secret32 recipient_agree = random_secret32();
  crypto::Ed25519SigningKey recipient_signing{random_secret32()};
  VaultKey vault{random_secret32(), 3};
  PublicKey32 recovery_pub{};
  RecoveryEntropy entropy = random_secret32();
  VaultKey member_vault{random_secret32(), 5};
  PartitionKey partition{random_secret32(), 2};

  std::string device_id() const { return crypto::sha256_hex(recipient_signing.public_key()); }
  // Rebuilds the private half of the recovery key from its parts: the account id as salt, the
  // entropy as key material and the label as info. It must pair with the public key from
  // derive_recovery_key, or the peer can't open the recovery wrap.
  Secret32 recovery_secret() const {
    return crypto::hkdf_sha256_32(crypto::bytes_of("acct"), entropy.view(), crypto::bytes_of(kRecoveryAgreementLabel));
  }
  // Account, vault key version and device id joined by line feeds. The device id is the hex
  // SHA-256 of the signing key, not of the agreement key the wrap is sealed to.
  std::string vault_aad() const { return "acct\n3\n" + device_id(); }
  // The word "recovery" stands where a vault wrap has the device id, because this wrap is made for
  // no device.
  static std::string recovery_aad() { return "acct\n3\nrecovery"; }
  // Carries two versions: 2 is the partition key's, 5 is that of the member's vault key.
  static std::string partition_aad() { return "org\npart\n2\nmember\n5"; }
};

TEST(HpkePeer, WrapsMadeHereOpenThere) {
  Parties p;
  p.recovery_pub = derive_recovery_key(p.entropy, "acct");
  auto vault_wrap = wrap_vault_key(p.vault, p.recovery_pub, "acct", p.device_id(),
                                   crypto::x25519_public(p.recipient_agree), p.sender_agree.view());
  auto recovery_blob = wrap_for_recovery(p.vault, "acct", p.recovery_pub);
  auto partition_wrap =
      wrap_partition_key(p.partition, "org", "part", "member", 5, share_agree_public(p.member_vault.key));
  ASSERT_TRUE(vault_wrap.ok() && recovery_blob.ok() && partition_wrap.ok());

  // Cuts a wrap into the 32-byte encapsulated key and the ciphertext with its tag. The offset
  // skips a prefix: it is 4 for the recovery blob, which starts with a four-byte magic, and 0 for
  // the other two.
  auto split = [](const Bytes& b, size_t at) {
    return std::make_pair(to_hex(crypto::ByteView(b).subspan(at, 32)), to_hex(crypto::ByteView(b).subspan(at + 32)));
  };
  const auto [v_enc, v_ct] = split(*vault_wrap, 0);
  const auto [r_enc, r_ct] = split(*recovery_blob, 4);
  const auto [p_enc, p_ct] = split(*partition_wrap, 0);
  // The checks below read the answers by position, so the order of these operations matters.
  const Json ops = Json::array({
      {{"op", "open"}, {"mode", "auth"}, {"recipient_secret", to_hex(p.recipient_agree.view())},
       {"sender_public", to_hex(crypto::x25519_public(p.sender_agree))}, {"info", hex_text(kVaultKeyWrapLabel)},
       {"aad", hex_text(p.vault_aad())}, {"enc", v_enc}, {"ct", v_ct}},
      {{"op", "open"}, {"mode", "base"}, {"recipient_secret", to_hex(p.recovery_secret().view())},
       {"info", hex_text(kRecoveryWrapLabel)}, {"aad", hex_text(Parties::recovery_aad())}, {"enc", r_enc},
       {"ct", r_ct}},
      {{"op", "open"}, {"mode", "base"}, {"recipient_secret", to_hex(share_agree_secret(p.member_vault.key).view())},
       {"info", hex_text(kPartitionKeyWrapLabel)}, {"aad", hex_text(Parties::partition_aad())}, {"enc", p_enc},
       {"ct", p_ct}},
      // The same vault wrap with a wrong associated data must not open there either.
      {{"op", "open"}, {"mode", "auth"}, {"recipient_secret", to_hex(p.recipient_agree.view())},
       {"sender_public", to_hex(crypto::x25519_public(p.sender_agree))}, {"info", hex_text(kVaultKeyWrapLabel)},
       {"aad", hex_text("acct\n4\n" + p.device_id())}, {"enc", v_enc}, {"ct", v_ct}},
  });
  const Json out = run_peer(ops);
  ASSERT_EQ(out.size(), 4u) << out.dump();
  // A vault wrap seals 64 bytes, the vault key followed by the recovery public key; the other two
  // seal a 32-byte key alone. If the peer reports an error, value() gives "" and the comparison
  // fails instead of throwing.
  EXPECT_EQ(out[0].value("pt", ""), to_hex(p.vault.key.view()) + to_hex(p.recovery_pub));
  EXPECT_EQ(out[1].value("pt", ""), to_hex(p.vault.key.view()));
  EXPECT_EQ(out[2].value("pt", ""), to_hex(p.partition.key.view()));
  EXPECT_TRUE(out[3].contains("error")) << out[3].dump();
}

TEST(HpkePeer, WrapsMadeThereOpenHere) {
  Parties p;
  p.recovery_pub = derive_recovery_key(p.entropy, "acct");
  const Json ops = Json::array({
      {{"op", "seal"}, {"mode", "auth"}, {"recipient_public", to_hex(crypto::x25519_public(p.recipient_agree))},
       {"sender_secret", to_hex(p.sender_agree.view())},
       {"sender_public", to_hex(crypto::x25519_public(p.sender_agree))}, {"info", hex_text(kVaultKeyWrapLabel)},
       {"aad", hex_text(p.vault_aad())}, {"pt", to_hex(p.vault.key.view()) + to_hex(p.recovery_pub)}},
      {{"op", "seal"}, {"mode", "base"}, {"recipient_public", to_hex(p.recovery_pub)},
       {"info", hex_text(kRecoveryWrapLabel)}, {"aad", hex_text(Parties::recovery_aad())},
       {"pt", to_hex(p.vault.key.view())}},
      {{"op", "seal"}, {"mode", "base"}, {"recipient_public", to_hex(share_agree_public(p.member_vault.key))},
       {"info", hex_text(kPartitionKeyWrapLabel)}, {"aad", hex_text(Parties::partition_aad())},
       {"pt", to_hex(p.partition.key.view())}},
  });
  const Json out = run_peer(ops);
  ASSERT_EQ(out.size(), 3u) << out.dump();

  // The encapsulated key comes first and the ciphertext follows directly, which is the layout the
  // unwrap functions expect.
  const Bytes vault_wrap = unhex(out[0]["enc"].get<std::string>() + out[0]["ct"].get<std::string>());
  // The version and the signing key aren't read from the wrap. The caller supplies them, and they
  // must give the same associated data the peer sealed with.
  auto vault = unwrap_vault_key(vault_wrap, "acct", 3, p.recipient_agree.view(), p.recipient_signing.public_key(),
                                crypto::x25519_public(p.sender_agree));
  ASSERT_TRUE(vault.ok()) << vault.error().display();
  EXPECT_TRUE(vault->vault_key.key == p.vault.key);
  EXPECT_EQ(vault->recovery_public_key, p.recovery_pub);

  // The peer knows nothing of the magic, so it is put in front here; open_recovery_blob refuses a
  // blob without it.
  Bytes blob(kRecoveryBlobMagic.begin(), kRecoveryBlobMagic.end());
  const Bytes sealed = unhex(out[1]["enc"].get<std::string>() + out[1]["ct"].get<std::string>());
  blob.insert(blob.end(), sealed.begin(), sealed.end());
  auto recovered = open_recovery_blob(blob, "acct", 3, p.entropy);
  ASSERT_TRUE(recovered.ok()) << recovered.error().display();
  EXPECT_TRUE(recovered->key == p.vault.key);

  const Bytes partition_wrap = unhex(out[2]["enc"].get<std::string>() + out[2]["ct"].get<std::string>());
  // The partition version 2 is passed by itself, while the member's version 5 comes in with
  // member_vault.
  auto partition = unwrap_partition_key(partition_wrap, "org", "part", 2, "member", p.member_vault);
  ASSERT_TRUE(partition.ok()) << partition.error().display();
  EXPECT_TRUE(partition->key == p.partition.key);
}

}  // namespace
}  // namespace tq::account
