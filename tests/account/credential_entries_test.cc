// Key-store entries as credentials, over a credential manager in memory (the
// same cases run against the desktop keyring in tests/keyring): an entry never
// written reads as nothing and deletes twice, the secret text is base64url
// without padding (a padded text written by another client reads the same,
// one outside the URL-safe alphabet is refused with the entry's name), and
// two folder tags keep their own credential of one entry name.
#include <gtest/gtest.h>

#include <map>

#include "account/credential_entries.h"
#include "common/file_contents.h"
#include "common/temp_dir.h"
#include "crypto/bytes.h"

namespace tq::account {
namespace {

// Absence told apart from failure, as the desktop keyring does.
class MemoryCredentials final : public CredentialManager {
 public:
  Result<std::optional<crypto::SecretBytes>, CredentialFailure> read(const CredentialEntry& entry) override {
    auto it = held_.find(entry.service + "\n" + entry.user);
    if (it == held_.end()) return std::optional<crypto::SecretBytes>();
    return std::optional<crypto::SecretBytes>(it->second);
  }
  Status<CredentialFailure> write(const CredentialEntry& entry, crypto::ByteView secret_text) override {
    held_[entry.service + "\n" + entry.user] = crypto::SecretBytes(secret_text);
    return {};
  }
  Status<CredentialFailure> remove(const CredentialEntry& entry) override {
    held_.erase(entry.service + "\n" + entry.user);
    return {};
  }

 private:
  std::map<std::string, crypto::SecretBytes> held_;
};

class Credentials : public ::testing::Test {
 protected:
  std::optional<std::string> get(std::string_view tag, std::string_view name) {
    auto got = credential_get(manager, tag, name);
    EXPECT_TRUE(got.ok()) << (got.ok() ? "" : got.error().text);
    if (!got.ok() || !got->has_value()) return std::nullopt;
    return std::string(reinterpret_cast<const char*>((*got)->data()), (*got)->size());
  }
  void write_text(std::string_view tag, std::string_view name, std::string_view text) {
    auto entry = credential_entry(tag, name);
    ASSERT_TRUE(entry.ok());
    ASSERT_TRUE(manager.write(*entry, crypto::bytes_of(text)).ok());
  }

  MemoryCredentials manager;
};

TEST_F(Credentials, AnEntryNeverWrittenIsNothingAndDeletesTwice) {
  EXPECT_EQ(get("0123456789ab", "device-sign"), std::nullopt);
  EXPECT_TRUE(credential_delete(manager, "0123456789ab", "device-sign").ok());
  ASSERT_TRUE(credential_set(manager, "0123456789ab", "device-sign", crypto::bytes_of("seed")).ok());
  EXPECT_EQ(get("0123456789ab", "device-sign"), "seed");
  EXPECT_TRUE(credential_delete(manager, "0123456789ab", "device-sign").ok());
  EXPECT_TRUE(credential_delete(manager, "0123456789ab", "device-sign").ok());
  EXPECT_EQ(get("0123456789ab", "device-sign"), std::nullopt);
  ASSERT_TRUE(credential_set(manager, "0123456789ab", "empty", {}).ok());
  EXPECT_EQ(get("0123456789ab", "empty"), "");  // empty bytes, not nothing
}

TEST_F(Credentials, SecretTextsAreBase64UrlWithoutPadding) {
  ASSERT_TRUE(credential_set(manager, "tag", "vault-keys-X", crypto::bytes_of("\xfb\xff")).ok());
  auto entry = credential_entry("tag", "vault-keys-X");
  ASSERT_TRUE(entry.ok());
  EXPECT_EQ(entry->user, "tag:vault-keys-X");
  EXPECT_EQ(entry->service, kCredentialService);
  auto stored = manager.read(*entry);
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>((*stored)->data()), (*stored)->size()), "-_8");

  write_text("tag", "padded", "c2VlZA==");
  EXPECT_EQ(get("tag", "padded"), "seed");
  for (const char* text : {"c2+l", "c2/l", "c2VlZA=x", "!"}) {
    write_text("tag", "device-sign", text);
    auto got = credential_get(manager, "tag", "device-sign");
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_EQ(got.error().text, "device-sign is not valid base64url");
  }
}

TEST_F(Credentials, FolderTagsKeepTheirEntriesApart) {
  const std::string one = credential_folder_tag("/home/a/account");
  const std::string two = credential_folder_tag("/home/b/account");
  EXPECT_EQ(one.size(), 12u);
  EXPECT_NE(one, two);
  ASSERT_TRUE(credential_set(manager, one, "device-sign", crypto::bytes_of("one")).ok());
  ASSERT_TRUE(credential_set(manager, two, "device-sign", crypto::bytes_of("two")).ok());
  EXPECT_EQ(get(one, "device-sign"), "one");
  EXPECT_EQ(get(two, "device-sign"), "two");
  for (auto [tag, name] : {std::pair{"", "device-sign"}, std::pair{"t:g", "device-sign"}, std::pair{"tag", ""},
                           std::pair{"tag", "a\nb"}}) {
    EXPECT_FALSE(credential_entry(tag, name).ok()) << tag << "/" << name;
  }
}

}  // namespace
}  // namespace tq::account
