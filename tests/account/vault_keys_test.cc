// Device keys and the account's keys in the key store: stored forms, corrupt
// values, the recovery key kept for good, pending partition keys, and the
// locked updates of the vault key map, which lose no version to another
// process or to a stale cached copy.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "account/device_keys.h"
#include "account/vault_keys.h"
#include "account/wrapped_vault_key.h"
#include "common/temp_dir.h"
#include "crypto/base64url.h"
#include "crypto/sha256.h"
#include "common/json_literal.h"

using tq::testing::json_literal;

namespace tq::account {
namespace {

namespace fs = std::filesystem;
using crypto::Bytes;
using crypto::random_secret32;
using testing::TempDir;

// The state file is written before the account is opened, because the open must find the account
// id on disk. Passing null leaves the id unset, which gives the tests an account that is not
// signed in.
Account open_signed_in(const fs::path& folder, const char* account_id = "acct-1") {
  AccountState s;
  s.api_base = "https://service.example";
  if (account_id != nullptr) s.account_id = account_id;
  EXPECT_TRUE(state::save_account_state_file(folder, s).ok());
  return std::move(Account::open(folder).value());
}

std::string stored_text(Account& account, const std::string& name) {
  auto value = account.keystore->get(name);
  if (!value.ok() || !value->has_value()) return "<none>";
  return crypto::text_of((*value)->view());
}

TEST(DeviceKeys, EnrolledOnlyWithBothEntries) {
  TempDir dir;
  Account account = open_signed_in(dir.path());
  const Secret32 seed = random_secret32();
  ASSERT_TRUE(account.keystore->set("device-sign", seed.view()).ok());
  // With one entry of two, the load still succeeds and holds an empty optional. Half an enrolment
  // counts as none, while an entry of the wrong length is an error, as the next test shows.
  EXPECT_FALSE(DeviceKeys::load(*account.keystore)->has_value());
  EXPECT_EQ(require_device_keys(account).error().display(), "This computer is not enrolled. Sign in first.");
  EXPECT_EQ(device_fingerprint(account), std::nullopt);

  ASSERT_TRUE(account.keystore->set("device-agree", random_secret32().view()).ok());
  auto keys = require_device_keys(account);
  ASSERT_TRUE(keys.ok());
  // The stored entry is the seed of the signing key, so the expected public key is derived from
  // that seed again. The fingerprint is then the SHA-256 of this public key: 32 bytes, written as
  // 64 hex digits.
  const crypto::Ed25519SigningKey expected(seed);
  EXPECT_EQ(keys->sign_public(), expected.public_key());
  EXPECT_EQ(device_fingerprint(account), crypto::sha256_hex(expected.public_key()));
  EXPECT_EQ(device_fingerprint(account)->size(), 64u);
}

TEST(DeviceKeys, CorruptEntries) {
  TempDir dir;
  Account account = open_signed_in(dir.path());
  // One byte short here and one byte over below, so both sides of the 32-byte length are covered.
  // The other entry is valid each time, which pins the error to the name it reports.
  ASSERT_TRUE(account.keystore->set("device-sign", Bytes(31, 1)).ok());
  ASSERT_TRUE(account.keystore->set("device-agree", Bytes(32, 1)).ok());
  EXPECT_EQ(DeviceKeys::load(*account.keystore).error().display(),
            "couldn't read or write the account state: device-sign is corrupt");
  ASSERT_TRUE(account.keystore->set("device-sign", Bytes(32, 1)).ok());
  ASSERT_TRUE(account.keystore->set("device-agree", Bytes(33, 1)).ok());
  EXPECT_EQ(DeviceKeys::load(*account.keystore).error().display(),
            "couldn't read or write the account state: device-agree is corrupt");
  // The signing entry is valid again at this point, but the fingerprint depends on loading both
  // entries. The load error is dropped, so a corrupt store looks the same as a computer that is
  // not enrolled.
  EXPECT_EQ(device_fingerprint(account), std::nullopt);
}

TEST(DeviceKeys, ContainsSignPub) {
  crypto::PublicKey32 key{};
  key.fill(0xab);
  const std::string text = crypto::encode_base64url(key);
  EXPECT_TRUE(contains_sign_pub({"x", text}, key));
  // The match is on the exact text. Padding that other readers here accept makes a different
  // string, so a list of signing keys must hold the unpadded form.
  EXPECT_FALSE(contains_sign_pub({"x", text + "="}, key));
}

TEST(VaultKeyMap, StoredFormOrderAndReading) {
  TempDir dir;
  Account account = open_signed_in(dir.path());
  VaultKeyMap keys;
  // Versions 2 and 10 sort differently as numbers and as text. The stored object is in text order,
  // "10" before "2" because '1' is less than '2', while the newest key and the sync list must
  // follow the numbers: 10 is the newest, and 2 comes first in the list.
  keys[2] = Secret32(Bytes(32, 2));
  keys[10] = Secret32(Bytes(32, 10));
  ASSERT_TRUE(save_vault_keys(account, keys).ok());
  const std::string k2 = crypto::encode_base64url(Bytes(32, 2));
  const std::string k10 = crypto::encode_base64url(Bytes(32, 10));
  EXPECT_EQ(stored_text(account, "vault-keys-acct-1"), "{\"10\":\"" + k10 + "\",\"2\":\"" + k2 + "\"}");
  auto newest = newest_vault_key(account);
  ASSERT_TRUE(newest.ok());
  EXPECT_EQ(newest->key.version, 10);
  EXPECT_EQ(newest->account_id, "acct-1");
  auto all = vault_keys_for_sync(account);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->keys.size(), 2u);
  EXPECT_EQ(all->keys[0].version, 2);
  EXPECT_EQ(all->keys[1].version, 10);

  struct Case {
    const char* name;
    std::string stored;
    std::string error;  // empty: reads
  };
  // The reader is lenient about a plus sign, a minus sign and base64 padding, and strict about the
  // rest. 2147483648 is one more than a signed 32-bit version can hold, "a+b" uses a character of
  // plain base64 that base64url replaces with '-', and 31 bytes is one short of a key.
  const Case cases[] = {
      {"plus sign and padding", "{\"+3\":\"" + k2 + "=\"}", ""},
      {"negative version", "{\"-1\":\"" + k2 + "\"}", ""},
      {"not a number", "{\"x\":\"" + k2 + "\"}", "couldn't read or write the account state: vault-keys version"},
      {"out of range", "{\"2147483648\":\"" + k2 + "\"}", "couldn't read or write the account state: vault-keys version"},
      {"not base64url", "{\"1\":\"a+b\"}", "couldn't read or write the account state: vault-keys entry"},
      {"short key", "{\"1\":\"" + crypto::encode_base64url(Bytes(31, 1)) + "\"}",
       "key material is malformed: vault key must be 32 bytes"},
      {"not an object of strings", "{\"1\":1}", "couldn't read or write the account state: vault-keys is corrupt"},
      {"not JSON", "{", "couldn't read or write the account state: vault-keys is corrupt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = decode_vault_key_map(crypto::bytes_of(c.stored));
    if (c.error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not asked
      // of a successful result.
      EXPECT_TRUE(read.ok()) << read.error().display();
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().display(), c.error);
    }
  }
  // Being accepted is not enough: "+3" must also become the number 3, or the version would be
  // filed under the wrong key.
  EXPECT_EQ(decode_vault_key_map(crypto::bytes_of("{\"+3\":\"" + k2 + "\"}"))->begin()->first, 3);
}

TEST(VaultKeyMap, NotSignedIn) {
  TempDir dir;
  Account account = open_signed_in(dir.path(), nullptr);
  // This text would fail to decode as JSON, so a successful, empty load below proves that the
  // entry was not consulted.
  ASSERT_TRUE(account.keystore->set("vault-keys-none", crypto::bytes_of("garbage")).ok());
  auto keys = load_vault_keys(account);
  ASSERT_TRUE(keys.ok()) << "the key store is not read without an account";
  EXPECT_TRUE(keys->empty());
  VaultKeyMap one;
  one[1] = random_secret32();
  // Saving does not need an account: the map goes to the entry whose name ends in "none" and
  // replaces the garbage. Loading without an account still gives an empty map, so what is saved
  // here is not read back.
  ASSERT_TRUE(save_vault_keys(account, one).ok());
  EXPECT_NE(stored_text(account, "vault-keys-none").find("\"1\""), std::string::npos);
  EXPECT_EQ(newest_vault_key(account).error().display(), "Not signed in.");
  // A second folder with an account id but no keys. The same call now reports the missing key
  // instead of the missing sign-in, so the account check comes first.
  Account signed_in = open_signed_in(dir / "other");
  EXPECT_EQ(newest_vault_key(signed_in).error().display(), "This computer holds no vault key. Sync keys first.");
}

TEST(VaultKeyMap, ConcurrentProcessesLoseNoVersion) {
  TempDir dir;
  Account account = open_signed_in(dir.path());
  std::vector<pid_t> children;
  // All six children are started before the first is waited for, so their updates can overlap.
  // Each stores a key whose bytes equal its version, which lets the parent check later that no key
  // ended up under another version.
  for (int32_t version = 1; version <= 6; ++version) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child opens the folder anew instead of using the account inherited through the fork,
      // so it behaves like a separate program with its own view of the store.
      auto own = Account::open(dir.path());
      VaultKeyMap received;
      received[version] = Secret32(Bytes(32, static_cast<uint8_t>(version)));
      ::_exit(own.ok() && store_received_vault_key(*own, received).ok() ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto keys = load_vault_keys(account);
  ASSERT_TRUE(keys.ok());
  // Storing a version means reading the whole map, adding to it and writing it back. If two
  // children both read an empty map, one would write {1}, the other {2}, and the later write would
  // erase the earlier. Six entries need the lock to span the read and the write.
  ASSERT_EQ(keys->size(), 6u);
  for (const auto& [version, key] : *keys) EXPECT_EQ(key[0], version);

  ASSERT_TRUE(forget_vault_key_version(account, 4).ok());
  // Forgetting a version that is not held succeeds and changes nothing, so the count falls only
  // from 6 to 5, for version 4.
  ASSERT_TRUE(forget_vault_key_version(account, 99).ok());
  EXPECT_EQ(load_vault_keys(account)->size(), 5u);
  EXPECT_EQ(load_vault_keys(account)->count(4), 0u);
}

// A key store that remembers what it read, as a credential-manager store
// does for hours.
class CachingKeystore final : public Keystore {
 public:
  explicit CachingKeystore(std::unique_ptr<Keystore> inner) : inner_(std::move(inner)) {}
  Result<std::optional<crypto::SecretBytes>, std::string> get(std::string_view name) override {
    const std::string key(name);
    // A hit is answered without asking the inner store, so a change made by another process stays
    // invisible until the name is forgotten. This staleness is what the test below needs.
    if (auto it = cache_.find(key); it != cache_.end()) return std::optional<crypto::SecretBytes>(it->second);
    auto value = inner_->get(name);
    // Only a value that was found is remembered. A missing entry or a failed read is asked for
    // again next time.
    if (value.ok() && value->has_value()) cache_[key] = **value;
    return value;
  }
  Status<std::string> set(std::string_view name, crypto::ByteView value) override {
    // A write also refreshes the cache, so this process sees its own last value even though it
    // would miss one written elsewhere.
    cache_[std::string(name)] = crypto::SecretBytes(value);
    return inner_->set(name, value);
  }
  Status<std::string> remove(std::string_view name) override {
    cache_.erase(std::string(name));
    return inner_->remove(name);
  }
  void forget_cached(std::string_view name) override { cache_.erase(std::string(name)); }

 private:
  std::unique_ptr<Keystore> inner_;
  std::map<std::string, crypto::SecretBytes> cache_;
};

TEST(VaultKeyMap, LockedUpdateStartsFromTheStoredMapNotACachedCopy) {
  TempDir dir;
  Account first = open_signed_in(dir.path());
  // The wrapper takes over the store the account already has, so it still works on the same
  // folder. Only this account caches; the one opened below reads the store directly.
  first.keystore = std::make_unique<CachingKeystore>(std::move(first.keystore));
  VaultKeyMap v1;
  v1[1] = Secret32(Bytes(32, 1));
  ASSERT_TRUE(store_received_vault_key(first, v1).ok());
  ASSERT_EQ(load_vault_keys(first)->size(), 1u);  // now cached in this process

  auto other = Account::open(dir.path());  // another program adds version 2
  VaultKeyMap v2;
  v2[2] = Secret32(Bytes(32, 2));
  ASSERT_TRUE(store_received_vault_key(*other, v2).ok());

  VaultKeyMap v3;
  v3[3] = Secret32(Bytes(32, 3));
  // The cache still holds {1} while the store holds {1, 2}. An update built on the cached copy
  // would write {1, 3}, so the update has to drop the cached entry once it has the lock and read
  // again.
  ASSERT_TRUE(store_received_vault_key(first, v3).ok());
  // Read through the other account, which has no cache in front, so the count is that of the
  // stored map and not of what the first account remembers.
  auto stored = load_vault_keys(*other);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->size(), 3u) << "version 2 was lost to a cached copy of the map";
}

// Counts the writes that reach the key store.
class CountingKeystore final : public Keystore {
 public:
  explicit CountingKeystore(std::unique_ptr<Keystore> inner) : inner_(std::move(inner)) {}
  Result<std::optional<crypto::SecretBytes>, std::string> get(std::string_view name) override {
    return inner_->get(name);
  }
  Status<std::string> set(std::string_view name, crypto::ByteView value) override {
    // Counted before the call is passed on, so the number is that of attempted writes, whatever
    // their result.
    ++sets;
    return inner_->set(name, value);
  }
  Status<std::string> remove(std::string_view name) override { return inner_->remove(name); }
  // Passed on so that wrapping a store does not cut it off from the request to drop its cached
  // copy.
  void forget_cached(std::string_view name) override { inner_->forget_cached(name); }
  int sets = 0;

 private:
  std::unique_ptr<Keystore> inner_;
};

// Every sync round receives the account's keys again: only a version that
// is new or differs reaches the key store.
TEST(VaultKeyMap, ReceivingHeldVersionsAgainWritesNothing) {
  TempDir dir;
  Account account = open_signed_in(dir.path());
  auto counting = std::make_unique<CountingKeystore>(std::move(account.keystore));
  // The reference is taken before ownership moves to the account. Moving the unique_ptr leaves the
  // object where it is, so the counter stays readable for as long as the account keeps this store.
  CountingKeystore& store = *counting;
  account.keystore = std::move(counting);
  VaultKeyMap held;
  held[1] = Secret32(Bytes(32, 1));
  held[2] = Secret32(Bytes(32, 2));
  ASSERT_TRUE(store_received_vault_key(account, held).ok());
  // Two versions arrive but one write is made, because the whole map is a single entry.
  ASSERT_EQ(store.sets, 1);

  struct Case {
    const char* name;
    VaultKeyMap received;
    int writes;
    uint8_t version_2_byte;
  };
  VaultKeyMap newer = held;
  newer[3] = Secret32(Bytes(32, 3));
  VaultKeyMap replaced;
  replaced[2] = Secret32(Bytes(32, 9));
  // The cases run in order on one store and build on each other. The third leaves {1, 2, 3}; the
  // fourth sends version 2 alone with new bytes, so its first byte turns from 2 to 9. Up to then
  // version 2 must stay as it was.
  const Case cases[] = {
      {"the same versions", held, 0, 2},
      {"one held version", VaultKeyMap{{1, Secret32(Bytes(32, 1))}}, 0, 2},
      {"a new version", newer, 1, 2},
      {"a held version with another value", replaced, 1, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter keeps growing over the cases and is already 1 here, so each case looks at the
    // difference.
    const int before = store.sets;
    ASSERT_TRUE(store_received_vault_key(account, c.received).ok());
    EXPECT_EQ(store.sets - before, c.writes);
    auto stored = load_vault_keys(account);
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->at(2)[0], c.version_2_byte);
  }
}

TEST(RecoveryPub, FirstKeyIsKeptForGood) {
  TempDir dir;
  Account account = open_signed_in(dir.path());
  EXPECT_EQ(load_recovery_pub(account).error().display(),
            "This computer doesn't know the account's recovery key yet. Sync keys first.");
  crypto::PublicKey32 first{}, second{};
  first.fill(1);
  second.fill(2);
  ASSERT_TRUE(save_recovery_pub(account, first).ok());
  // Saving the same key again must succeed, since the key arrives repeatedly. A different one is
  // refused and leaves the first in place.
  ASSERT_TRUE(save_recovery_pub(account, first).ok());
  EXPECT_EQ(save_recovery_pub(account, second).error().display(),
            "A vault key arrived with a different recovery key than this computer trusts. Not accepted.");
  EXPECT_EQ(*load_recovery_pub(account), first);
  // A stored value of 31 bytes is neither missing nor equal to the key. Treating it as missing
  // would let a damaged entry open the way for a new recovery key, so both the load and the save
  // fail.
  ASSERT_TRUE(account.keystore->set("recovery-pub-acct-1", Bytes(31, 1)).ok());
  EXPECT_FALSE(load_recovery_pub(account).ok());
  EXPECT_FALSE(save_recovery_pub(account, first).ok()) << "a stored key of another length is not replaced";
}

TEST(PendingPartitionKey, StoredFormAndCorruption) {
  TempDir dir;
  Account account = open_signed_in(dir.path());
  EXPECT_EQ(pending_key_entry_name(account, "org-1", "part-1"), "pending-pk-org-1-part-1-acct-1");
  EXPECT_FALSE(pending_partition_key(account, "org-1", "part-1")->has_value());
  const PartitionKey key{random_secret32(), 7};
  ASSERT_TRUE(save_pending_partition_key(account, "org-1", "part-1", key).ok());
  auto raw = account.keystore->get("pending-pk-org-1-part-1-acct-1");
  // The entry is 4 bytes of version followed by the 32-byte key. The version is big-endian: 7 is
  // stored as 0, 0, 0, 7.
  ASSERT_EQ((*raw)->size(), 36u);
  EXPECT_EQ(Bytes((*raw)->data(), (*raw)->data() + 4), (Bytes{0, 0, 0, 7}));
  auto read = pending_partition_key(account, "org-1", "part-1");
  ASSERT_TRUE(read.ok() && read->has_value());
  EXPECT_EQ((*read)->version, 7);
  EXPECT_TRUE((*read)->key == key.key);
  // One byte short of the 36. A wrong length is reported as corrupt, while a missing entry, as at
  // the start of this test, is a success without a value.
  ASSERT_TRUE(account.keystore->set("pending-pk-org-1-part-1-acct-1", Bytes(35)).ok());
  EXPECT_EQ(pending_partition_key(account, "org-1", "part-1").error().display(),
            "couldn't read or write the account state: pending partition key is corrupt");
  ASSERT_TRUE(delete_pending_key(account, "org-1", "part-1").ok());
  // The entry is already gone, and deleting it again still succeeds, so a caller may repeat the
  // deletion.
  ASSERT_TRUE(delete_pending_key(account, "org-1", "part-1").ok());
  // An id that could name something outside the secrets folder is refused
  // by the key store, never turned into a path.
  EXPECT_EQ(save_pending_partition_key(account, "../x", "p", key).error().kind, AccountError::Kind::kKeystore);
}

TEST(RosterHead, StoredOnlyWithAWholeHash) {
  TempDir dir;
  Account account = open_signed_in(dir.path());
  EXPECT_FALSE(stored_roster_head(account));
  // The fields are set in memory without saving, as the head is taken from the account's loaded
  // state.
  account.state.roster_head_seq = 5;
  // Valid base64url, but of 31 bytes: a sequence number with a hash of the wrong length counts as
  // no head at all. The padded 32-byte form below is accepted.
  account.state.roster_head_hash = crypto::encode_base64url(Bytes(31, 1));
  EXPECT_FALSE(stored_roster_head(account));
  account.state.roster_head_hash = crypto::encode_base64url(Bytes(32, 1)) + "=";
  auto head = stored_roster_head(account);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->first, 5);
  EXPECT_EQ(head->second[0], 1);
}

TEST(WrappedVaultKeys, ReadAndSorted) {
  const std::string b = crypto::encode_base64url(Bytes(4, 1));
  // Builds a complete record. The broken ones below start from it and have one field spoiled, so
  // each is dropped for that field alone.
  auto element = [&](int version) {
    return nlohmann::ordered_json{{"key_version", version}, {"blob", b},           {"fingerprint", b},
                                  {"vault_auth_pub", b},    {"chain_signature", b}, {"created_by", "dev"}};
  };
  nlohmann::ordered_json answer;
  answer["keys"] = nlohmann::ordered_json::array({element(3), element(1), element(2)});
  // Version 0 would sort to the front if this record got through, so finding version 1 at index 0
  // also shows that it was dropped.
  auto no_blob = element(0);
  no_blob.erase("blob");
  answer["keys"].push_back(no_blob);
  auto fraction = element(4);
  fraction["key_version"] = 4.5;
  answer["keys"].push_back(fraction);
  auto too_big = element(0);
  too_big["key_version"] = 2147483648LL;
  answer["keys"].push_back(too_big);
  auto bad_text = element(5);
  bad_text["fingerprint"] = "a+b";
  answer["keys"].push_back(bad_text);
  // Seven records go in and three come out, in ascending order. A missing blob, a fractional
  // version, one past the 32-bit range and text that is not base64url each cost that record only,
  // not the whole answer.
  const auto keys = sorted_keys_field(answer);
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].key_version, 1);
  EXPECT_EQ(keys[1].key_version, 2);
  EXPECT_EQ(keys[2].key_version, 3);
  EXPECT_EQ(keys[0].created_by, "dev");
  EXPECT_EQ(keys[0].blob, Bytes(4, 1));
  auto no_creator = element(1);
  // The creator is optional: a value of the wrong type reads as empty text and the record is kept,
  // unlike the fields above.
  no_creator["created_by"] = 5;
  EXPECT_EQ(read_wrapped_vault_key(no_creator)->created_by, "");
  EXPECT_TRUE(sorted_keys_field(nlohmann::ordered_json::object()).empty());
  EXPECT_TRUE(sorted_keys_field(nlohmann::ordered_json(json_literal(R"json({"keys":"x"})json"))).empty());
}

}  // namespace
}  // namespace tq::account
