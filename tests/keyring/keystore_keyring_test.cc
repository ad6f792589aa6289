// The key store against the real desktop keyring (gnome-keyring's Secret
// Service on a session bus of the test's own, with_keyring.sh): every
// operation on both forms from one table and where each keeps the entry;
// the credential texts; the caches' time limits on an injected clock; the
// failure cache after a locked keyring; moving between the forms and
// through a keyring that goes away and comes back without losing an entry;
// and two processes writing at once while their threads read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "account/credential_entries.h"
#include "account/credential_keystore.h"
#include "account/keystore.h"
#include "account/user_keys.h"
#include "common/keystore_where.h"
#include "common/scoped_env.h"
#include "common/temp_dir.h"
#include "crypto/bytes.h"
#include "keyring_control.h"

namespace tq::account {
namespace {

namespace fs = std::filesystem;
using tq::testing::ScopedEnv;

std::string program_path;

std::optional<std::string> text_of(const Result<std::optional<crypto::SecretBytes>, std::string>& got) {
  EXPECT_TRUE(got.ok()) << (got.ok() ? "" : got.error());
  if (!got.ok() || !got->has_value()) return std::nullopt;
  return crypto::text_of((*got)->view());
}

// The desktop keyring, counted.
class CountingKeyring final : public CredentialManager {
 public:
  Result<std::optional<crypto::SecretBytes>, CredentialFailure> read(const CredentialEntry& entry) override {
    ++reads;
    return desktop_credential_manager()->read(entry);
  }
  Status<CredentialFailure> write(const CredentialEntry& entry, crypto::ByteView text) override {
    return desktop_credential_manager()->write(entry, text);
  }
  Status<CredentialFailure> remove(const CredentialEntry& entry) override {
    return desktop_credential_manager()->remove(entry);
  }
  std::atomic<int> reads{0};
};

class KeyringStore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(keyring_test::wait_for_keyring(true)) << "with_keyring.sh started no keyring";
    clear_credential_caches();
  }
  void TearDown() override {
    if (!keyring_test::keyring_runs()) EXPECT_TRUE(keyring_test::start_keyring());
  }
  std::string tag() const { return credential_folder_tag(folder()); }
  fs::path folder() const { return dir_.path() / "account"; }
  fs::path file_of(const std::string& name) const { return folder() / "secrets" / name; }
  // What the keyring itself holds for the folder's entry.
  std::optional<std::string> in_keyring(const std::string& name) const {
    auto got = credential_get(*desktop_credential_manager(), tag(), name);
    EXPECT_TRUE(got.ok()) << (got.ok() ? "" : got.error().text);
    if (!got.ok() || !got->has_value()) return std::nullopt;
    return crypto::text_of((*got)->view());
  }
  std::unique_ptr<Keystore> open(const char* form) {
    ScopedEnv chosen("TAVELQUORN_KEYSTORE", form ? std::optional<std::string>(form) : std::nullopt);
    return Keystore::open(folder());
  }

  tq::testing::TempDir dir_{"tq-keyring-store"};
};

// The owner is told where the keys are: the keyring form's keyring while it
// answers, the files when they are chosen or no keyring answers.
TEST_F(KeyringStore, TheDescriptionSaysWhereTheKeysAreKept) {
  struct Case {
    const char* form;
    bool keyring_runs;
    const char* expected;
  };
  const Case cases[] = {
      {nullptr, true, tq::testing::kKeysInTheKeyring},
      {"File", true, tq::testing::kKeysInTheKeyring},
      {"file", true, tq::testing::kKeysInFilesAsChosen},
      {nullptr, false, tq::testing::kKeysInFilesWithoutAKeyring},
      {"file", false, tq::testing::kKeysInFilesWithoutAKeyring},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.form ? c.form : "(unset)") + (c.keyring_runs ? ", keyring runs" : ", no keyring"));
    if (keyring_test::keyring_runs() != c.keyring_runs) {
      ASSERT_TRUE(c.keyring_runs ? keyring_test::start_keyring() : keyring_test::stop_keyring());
    }
    ScopedEnv chosen("TAVELQUORN_KEYSTORE", c.form ? std::optional<std::string>(c.form) : std::nullopt);
    EXPECT_EQ(keystore_description(), c.expected);
  }
  ASSERT_TRUE(keyring_test::start_keyring());
  ASSERT_TRUE(keyring_test::lock_default_keyring());
  EXPECT_EQ(keystore_description(), tq::testing::kKeysInTheKeyring) << "a locked keyring still holds the keys";
  ASSERT_TRUE(keyring_test::start_keyring()) << "unlocked again for the next test";
}

TEST_F(KeyringStore, EveryOperationOnBothFormsAndWhereEachKeepsTheEntry) {
  struct Form {
    const char* env;
    bool in_files;
  };
  // Any value other than exactly "file" is the keyring.
  for (const Form form : {Form{"file", true}, Form{nullptr, false}, Form{"File", false}, Form{"files", false}}) {
    SCOPED_TRACE(form.env ? form.env : "(unset)");
    auto store = open(form.env);
    struct Step {
      const char* op;  // set, get, remove, forget
      std::string name;
      std::optional<std::string> value;  // set: what; get: what is expected
    };
    const std::vector<Step> steps = {
        {"get", "device-sign", std::nullopt},
        {"remove", "device-sign", std::nullopt},
        {"set", "device-sign", std::string("seed\0\xff\n", 7)},
        {"get", "device-sign", std::string("seed\0\xff\n", 7)},
        {"set", "device-sign", std::string("second")},
        {"forget", "device-sign", std::nullopt},
        {"get", "device-sign", std::string("second")},
        {"set", "vault-keys-A", std::string()},
        {"get", "vault-keys-A", std::string()},  // empty bytes, not nothing
        {"remove", "vault-keys-A", std::nullopt},
        {"get", "vault-keys-A", std::nullopt},
        {"remove", "vault-keys-A", std::nullopt},
    };
    for (const Step& step : steps) {
      SCOPED_TRACE(std::string(step.op) + " " + step.name);
      const std::string op = step.op;
      if (op == "set") {
        ASSERT_TRUE(store->set(step.name, crypto::bytes_of(*step.value)).ok());
      } else if (op == "get") {
        EXPECT_EQ(text_of(store->get(step.name)), step.value);
        clear_credential_caches();
        EXPECT_EQ(text_of(store->get(step.name)), step.value) << "read again from where it is kept";
      } else if (op == "remove") {
        ASSERT_TRUE(store->remove(step.name).ok());
      } else {
        store->forget_cached(step.name);
      }
    }
    EXPECT_EQ(fs::exists(file_of("device-sign")), form.in_files);
    EXPECT_EQ(in_keyring("device-sign").has_value(), !form.in_files);
    if (form.in_files) {
      struct stat st {};
      ASSERT_EQ(::lstat(file_of("device-sign").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      ASSERT_EQ(::lstat((folder() / "secrets").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    ASSERT_TRUE(store->remove("device-sign").ok());
    EXPECT_FALSE(fs::exists(file_of("device-sign")));
    EXPECT_FALSE(in_keyring("device-sign"));
  }
}

TEST_F(KeyringStore, CredentialTextsAreBase64UrlAndFolderTagsKeepEntriesApart) {
  auto store = open(nullptr);
  ASSERT_TRUE(store->set("device-sign", crypto::bytes_of("\xfb\xff")).ok());
  auto entry = credential_entry(tag(), "device-sign");
  ASSERT_TRUE(entry.ok());
  EXPECT_EQ(entry->user, tag() + ":device-sign");
  auto raw = desktop_credential_manager()->read(*entry);
  ASSERT_TRUE(raw.ok() && raw->has_value());
  EXPECT_EQ(crypto::text_of((*raw)->view()), "-_8");

  // Padded text written by another tool reads the same; text outside the
  // URL-safe alphabet is the entry's failure.
  ASSERT_TRUE(desktop_credential_manager()->write(*entry, crypto::bytes_of("c2VlZA==")).ok());
  clear_credential_caches();
  EXPECT_EQ(text_of(store->get("device-sign")), "seed");
  ASSERT_TRUE(desktop_credential_manager()->write(*entry, crypto::bytes_of("c2+l")).ok());
  clear_credential_caches();
  EXPECT_EQ(store->get("device-sign").error(), "device-sign is not valid base64url");

  // The same folder written another way is another tag with its own entries.
  const fs::path other = folder().string() + "/";
  ASSERT_NE(credential_folder_tag(other), tag());
  auto store_other = Keystore::open(other);
  EXPECT_EQ(text_of(store_other->get("device-sign")), std::nullopt);
  ASSERT_TRUE(store_other->set("device-sign", crypto::bytes_of("other")).ok());
  EXPECT_EQ(store->get("device-sign").error(), "device-sign is not valid base64url");
  ASSERT_TRUE(store->remove("device-sign").ok());
  EXPECT_EQ(text_of(store_other->get("device-sign")), "other");
  ASSERT_TRUE(store_other->remove("device-sign").ok());
}

class KeyringCaches : public KeyringStore {
 protected:
  std::unique_ptr<Keystore> counted() {
    return std::make_unique<CredentialKeystore>(KeyringSide{keyring_, tag()}, FileKeystore(folder() / "secrets"),
                                                caches_);
  }
  int64_t now_ = 1000;
  CredentialCaches caches_{[this] { return now_; }};
  std::shared_ptr<CountingKeyring> keyring_ = std::make_shared<CountingKeyring>();
};

TEST_F(KeyringCaches, AValueIsServedFromTheCacheForSixHoursLessASecond) {
  auto store = counted();
  ASSERT_TRUE(store->set("device-sign", crypto::bytes_of("one")).ok());
  EXPECT_EQ(text_of(store->get("device-sign")), "one");
  EXPECT_EQ(keyring_->reads, 0) << "a value written is remembered";

  // Another program changes it: seen only once the cached copy is too old.
  ASSERT_TRUE(credential_set(*desktop_credential_manager(), tag(), "device-sign", crypto::bytes_of("two")).ok());
  now_ += kCredentialValueMaxAgeSecs;
  EXPECT_EQ(text_of(store->get("device-sign")), "one");
  EXPECT_EQ(keyring_->reads, 0);
  now_ += 1;
  EXPECT_EQ(text_of(store->get("device-sign")), "two");
  EXPECT_EQ(text_of(store->get("device-sign")), "two");
  EXPECT_EQ(keyring_->reads, 1);

  // forget_cached makes the next get ask.
  store->forget_cached("device-sign");
  EXPECT_EQ(text_of(store->get("device-sign")), "two");
  EXPECT_EQ(keyring_->reads, 2);

  // A missing entry is asked for every time.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(text_of(store->get("recovery-pub")), std::nullopt);
  EXPECT_EQ(keyring_->reads, 5);

  // Two threads after one entry nobody has read make one read.
  caches_.clear();
  std::thread a([&] { EXPECT_EQ(text_of(store->get("device-sign")), "two"); });
  std::thread b([&] { EXPECT_EQ(text_of(store->get("device-sign")), "two"); });
  a.join();
  b.join();
  EXPECT_EQ(keyring_->reads, 6);
  ASSERT_TRUE(store->remove("device-sign").ok());
}

TEST_F(KeyringCaches, ALockedKeyringsFailureIsRememberedForTenMinutesLessASecond) {
  auto store = counted();
  ASSERT_TRUE(store->set("device-sign", crypto::bytes_of("kept")).ok());
  caches_.clear();
  ASSERT_TRUE(keyring_test::lock_default_keyring());

  const auto failed = store->get("device-sign");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "the desktop keyring is locked");
  EXPECT_EQ(keyring_->reads, 1);
  // A set fails and changes no cache.
  EXPECT_EQ(store->set("device-sign", crypto::bytes_of("new")).error(), "the desktop keyring is locked");
  now_ += kCredentialFailureMaxAgeSecs;
  EXPECT_EQ(store->get("device-sign").error(), "the desktop keyring is locked");
  EXPECT_EQ(keyring_->reads, 1) << "the remembered failure answered";

  // Unlocked again: still the remembered failure until it is too old...
  ASSERT_TRUE(keyring_test::start_keyring());
  EXPECT_EQ(store->get("device-sign").error(), "the desktop keyring is locked");
  now_ += 1;
  EXPECT_EQ(text_of(store->get("device-sign")), "kept");
  EXPECT_EQ(keyring_->reads, 2);

  // ...or until a set of the entry, whose value is served at once.
  ASSERT_TRUE(keyring_test::lock_default_keyring());
  caches_.clear();
  EXPECT_FALSE(store->get("device-sign").ok());
  ASSERT_TRUE(keyring_test::start_keyring());
  ASSERT_TRUE(store->set("device-sign", crypto::bytes_of("after")).ok());
  EXPECT_EQ(text_of(store->get("device-sign")), "after");
  ASSERT_TRUE(store->remove("device-sign").ok());
}

// The keyring goes away and comes back, and the person switches forms:
// every entry is found wherever it was saved, and only one place holds it.
TEST_F(KeyringStore, MovingBetweenTheFormsLosesNothing) {
  ASSERT_TRUE(keyring_test::stop_keyring());
  {
    auto store = open(nullptr);
    ASSERT_TRUE(store->set("device-sign", crypto::bytes_of("saved without a keyring")).ok());
    EXPECT_EQ(text_of(store->get("device-sign")), "saved without a keyring");
    EXPECT_TRUE(fs::exists(file_of("device-sign")));
  }
  ASSERT_TRUE(keyring_test::start_keyring());
  {
    auto store = open(nullptr);
    EXPECT_EQ(text_of(store->get("device-sign")), "saved without a keyring");
    EXPECT_FALSE(fs::exists(file_of("device-sign"))) << "moved into the keyring";
    EXPECT_EQ(in_keyring("device-sign"), "saved without a keyring");
    ASSERT_TRUE(store->set("refresh-token", crypto::bytes_of("in the keyring")).ok());
  }
  {
    auto files = open("file");
    EXPECT_EQ(text_of(files->get("device-sign")), "saved without a keyring");
    EXPECT_TRUE(fs::exists(file_of("device-sign"))) << "moved into its file";
    EXPECT_EQ(in_keyring("device-sign"), std::nullopt);
    // A change in the files leaves no older copy in the keyring.
    ASSERT_TRUE(files->set("refresh-token", crypto::bytes_of("changed in the files")).ok());
    EXPECT_EQ(in_keyring("refresh-token"), std::nullopt);
  }
  clear_credential_caches();
  {
    auto store = open(nullptr);
    EXPECT_EQ(text_of(store->get("refresh-token")), "changed in the files");
    EXPECT_EQ(text_of(store->get("device-sign")), "saved without a keyring");
  }
  // A change made while the keyring was away is newer than its credential.
  ASSERT_TRUE(keyring_test::stop_keyring());
  ASSERT_TRUE(open(nullptr)->set("refresh-token", crypto::bytes_of("changed while away")).ok());
  ASSERT_TRUE(keyring_test::start_keyring());
  clear_credential_caches();
  {
    auto store = open(nullptr);
    EXPECT_EQ(text_of(store->get("refresh-token")), "changed while away");
    EXPECT_EQ(in_keyring("refresh-token"), "changed while away");
    EXPECT_FALSE(fs::exists(file_of("refresh-token")));
    ASSERT_TRUE(store->remove("device-sign").ok());
    ASSERT_TRUE(store->remove("refresh-token").ok());
  }
  EXPECT_FALSE(fs::exists(file_of("device-sign")));
  EXPECT_FALSE(in_keyring("device-sign"));
}

// Two processes write their own entries into one folder's keyring entries
// while their threads read the other's; every value lands whole.
TEST_F(KeyringStore, TwoProcessesWriteWhileTheirThreadsRead) {
  constexpr int kEntries = 20;
  std::vector<pid_t> writers;
  for (const char* who : {"a", "b"}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::execl(program_path.c_str(), program_path.c_str(), "--writer", folder().c_str(), who,
              std::to_string(kEntries).c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    writers.push_back(pid);
  }
  for (const pid_t pid : writers) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  auto store = open(nullptr);
  for (const char* who : {"a", "b"}) {
    for (int i = 0; i < kEntries; ++i) {
      const std::string name = std::string("pending-pk-") + who + std::to_string(i);
      EXPECT_EQ(text_of(store->get(name)), name + " from " + who);
      ASSERT_TRUE(store->remove(name).ok());
    }
  }
}

// The writer process: sets its entries on one thread while three threads
// keep reading both writers' entries; every value read is whole.
int run_writer(const fs::path& folder, const std::string& who, int entries) {
  auto store = Keystore::open(folder);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        for (const char* other : {"a", "b"}) {
          const std::string name = std::string("pending-pk-") + other + std::to_string(entries / 2);
          auto got = store->get(name);
          if (!got.ok()) ++torn;
          else if (got->has_value() && crypto::text_of((*got)->view()) != name + " from " + other) ++torn;
          store->forget_cached(name);
        }
      }
    });
  }
  int failures = 0;
  for (int i = 0; i < entries; ++i) {
    const std::string name = "pending-pk-" + who + std::to_string(i);
    failures += !store->set(name, crypto::bytes_of(name + " from " + who)).ok();
  }
  done = true;
  for (std::thread& t : readers) t.join();
  return failures == 0 && torn == 0 ? 0 : 1;
}

}  // namespace
}  // namespace tq::account

int main(int argc, char** argv) {
  tq::account::program_path = std::filesystem::canonical("/proc/self/exe").string();
  if (argc == 5 && std::string(argv[1]) == "--writer") {
    return tq::account::run_writer(argv[2], argv[3], std::stoi(argv[4]));
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
