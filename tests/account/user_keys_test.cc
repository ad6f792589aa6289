// The user's key list and saved keys: the name and value rules, each change
// of the list under its lock (limits, order, the list id), the lock file's
// waiting and stale takeover, two processes changing the list at once, and
// a saved key's value put back when the list cannot record it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "account/user_key_hints.h"
#include "account/user_key_list.h"
#include "account/user_key_names.h"
#include "account/user_key_sending.h"
#include "account/user_keys.h"
#include "common/file_contents.h"
#include "common/temp_dir.h"
#include "platform/file_lock.h"

namespace tq::account {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kNotAName =
    "That isn't a key name. Use capitals, digits and underscores, starting with a letter, like OPENAI_API_KEY.";

std::string settings_name(const std::string& name) {
  return name + " is a name programs use for their own settings, so it can't be a key. Pick another name.";
}

TEST(UserKeyNames, ShapeAndNamesProgramsReadForThemselves) {
  struct Case {
    std::string name;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {"OPENAI_API_KEY", std::nullopt},
      {"A1", std::nullopt},
      {"LD", std::nullopt},
      {"PATHS", std::nullopt},
      {"TAVELQUORN", std::nullopt},
      {"GIT_CONFIG", std::nullopt},
      {std::string(64, 'K'), std::nullopt},
      {"A", kNotAName},
      {std::string(65, 'K'), kNotAName},
      {"openai_api_key", kNotAName},
      {"_KEY", kNotAName},
      {"9KEY", kNotAName},
      {"KEY-1", kNotAName},
      {"KEY\n", kNotAName},
      {"", kNotAName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validate_key_name(c.name), c.refusal);
  }
  for (const char* reserved :
       {"PATH", "IFS", "ENV", "HOME", "USER", "SHELL", "RUBYOPT", "BASH_ENV", "PERL5OPT", "PERL5LIB", "PYTHONPATH",
        "PYTHONHOME", "NODE_OPTIONS", "PYTHONSTARTUP", "GIT_SSH", "GIT_SSH_COMMAND", "GIT_EXEC_PATH",
        "JAVA_TOOL_OPTIONS", "GCONV_PATH", "GLIBC_TUNABLES", "LD_PRELOAD", "LD_LIBRARY_PATH", "DYLD_X",
        "TAVELQUORN_X", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_COUNT", "GIT_CONFIG_KEY_0"}) {
    SCOPED_TRACE(reserved);
    EXPECT_EQ(validate_key_name(reserved), settings_name(reserved));
  }
  EXPECT_EQ(key_entry_name("OPENAI_API_KEY"), "user-OPENAI-API-KEY");
}

TEST(UserKeyValues, TrimmedInPlaceAndRefusedWhenNoKey) {
  const std::string line_breaks = "That has line breaks or other characters a key can't have. Paste only the key.";
  struct Case {
    std::string value;
    std::string stored;  // when accepted
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {"  sk-abc \r\n", "sk-abc", std::nullopt},
      {"\u3000sk\u200bzero\u00a0", "sk\u200bzero", std::nullopt},
      {std::string(960, 'x'), std::string(960, 'x'), std::nullopt},
      {"   " + std::string(960, 'x') + "   ", std::string(960, 'x'), std::nullopt},
      {std::string(961, 'x'), "", "That is too long to be a key."},
      {"    ", "", "The key is empty."},
      {"", "", "The key is empty."},
      {"sk\tabc", "", line_breaks},
      {"sk\nabc", "", line_breaks},
      {"sk\u0085abc", "", line_breaks},
      {"sk\x7f" "abc", "", line_breaks},
      {"sk\xff", "", line_breaks},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const KeyValueCheck checked = check_key_value(crypto::bytes_of(c.value));
    EXPECT_EQ(checked.refusal, c.refusal);
    if (!c.refusal) {
      EXPECT_EQ(crypto::text_of(checked.value), c.stored);
      EXPECT_GE(checked.value.data(), reinterpret_cast<const uint8_t*>(c.value.data())) << "a view, not a copy";
    }
  }
}

TEST(UserKeyTexts, RequestTextsCleanedAndCut) {
  EXPECT_EQ(clean_request_text("  a\u200bb\x01" "c  ", 200), "abc");
  EXPECT_EQ(clean_request_text("abcdef", 3), "abc");
  EXPECT_EQ(clean_request_text("\x01\x02\u202e\ufeff", 200), "");
  EXPECT_EQ(clean_request_text("  abc", 4), "ab") << "leading spaces count toward the limit";
  EXPECT_EQ(clean_request_text("ä\xffü", 200), "äü") << "a byte that is not UTF-8 cannot be shown";
  EXPECT_EQ(clean_request_text(std::string(300, 'r'), 200), std::string(200, 'r'));
}

TEST(UserKeyHints, VendorPrefixesAndInterpreters) {
  struct Case {
    std::string name, value;
    std::optional<std::string> hint;
  };
  const std::vector<Case> cases = {
      {"OPENAI_API_KEY", "sk-proj-1", std::nullopt},
      {"OPENAI_API_KEY", "pk-1", "OpenAI keys start with sk-. Check this is the right one."},
      {"ANTHROPIC_API_KEY", "sk-proj", "Anthropic keys start with sk-ant-. Check this is the right one."},
      {"ANTHROPIC_API_KEY", "sk-ant-api03", std::nullopt},
      {"STRIPE_KEY", "pk_live_1",
       "Stripe keys start with sk_live_, sk_test_, rk_live_ or rk_test_. Check this is the right one."},
      {"STRIPE_KEY", "rk_test_1", std::nullopt},
      {"AZURE_OPENAI_KEY", "anything", std::nullopt},
      {"GITHUB_TOKEN", "ghp_x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.value);
    EXPECT_EQ(key_prefix_warning(c.name, crypto::bytes_of(c.value)), c.hint);
  }
  for (const char* p : {"/usr/bin/bash", "/usr/bin/python3.11", "/bin/sh", "/usr/bin/env", "/x/Node.exe", "/x/pwsh"}) {
    EXPECT_TRUE(is_interpreter_program(p)) << p;
  }
  for (const char* p : {"/usr/bin/git", "/usr/bin/curl", "/usr/bin/", "/x/shell", "/x/bashful"}) {
    EXPECT_FALSE(is_interpreter_program(p)) << p;
  }
}

class UserKeyListTest : public ::testing::Test {
 protected:
  user_keys::Index list() { return load_user_keys(folder_).value(); }

  testing::TempDir root_;
  fs::path folder_ = root_.path() / "new" / "account";
};

TEST_F(UserKeyListTest, RequestsSavesAndRemovals) {
  ASSERT_EQ(request_user_key(folder_, "OPENAI_API_KEY", "for \x01the build", "claude\u200b-code").value(), false);
  EXPECT_EQ(list().wanted, (std::vector<user_keys::Wanted>{
                               {"OPENAI_API_KEY", "for the build", list().wanted[0].asked_at, "claude-code"}}));
  EXPECT_EQ(list().list_id, "") << "no id before a key is saved";
  EXPECT_FALSE(platform::file_lock_is_held(folder_ / "user-keys.lock").value());

  ASSERT_TRUE(record_saved_key(folder_, "ZED_KEY", LocalChoice::kYes).ok());
  ASSERT_TRUE(record_saved_key(folder_, "OPENAI_API_KEY", LocalChoice::kKeep).ok());
  ASSERT_TRUE(record_saved_key(folder_, "OPENAI", LocalChoice::kNo).ok());
  const std::string id = list().list_id;
  EXPECT_NE(id.find('-'), std::string::npos) << id;
  ASSERT_EQ(list().saved.size(), 3u);
  EXPECT_EQ(list().saved[0].name, "OPENAI") << "a prefix sorts first";
  EXPECT_EQ(list().saved[1].name, "OPENAI_API_KEY");
  EXPECT_TRUE(list().wanted.empty()) << "a saved key is no longer wanted";
  EXPECT_EQ(request_user_key(folder_, "ZED_KEY", "again", "x").value(), true);
  EXPECT_TRUE(list().wanted.empty());

  ASSERT_TRUE(record_saved_key(folder_, "ZED_KEY", LocalChoice::kKeep).ok());
  EXPECT_TRUE(list().saved[2].local_only) << "keep keeps the earlier choice";
  ASSERT_TRUE(set_saved_local_only(folder_, "ZED_KEY", false).ok());
  EXPECT_FALSE(list().saved[2].local_only);
  EXPECT_EQ(list().list_id, id) << "set once";

  ASSERT_TRUE(allow_program(folder_, "ZED_KEY", "/usr/bin/git").ok());
  ASSERT_TRUE(add_program_ask(folder_, "ZED_KEY", "/usr/bin/curl").ok());
  ASSERT_TRUE(remove_saved_key(folder_, "ZED_KEY").ok());
  EXPECT_EQ(list().saved.size(), 2u);
  EXPECT_TRUE(list().allowed.empty());
  EXPECT_TRUE(list().asks.empty());
}

TEST_F(UserKeyListTest, WaitingListsHoldTwentyAndARepeatMovesToTheEnd) {
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(request_user_key(folder_, "KEY_" + std::to_string(i), "r", "x").ok());
  auto over = request_user_key(folder_, "KEY_TWENTY", "r", "x");
  EXPECT_EQ(over.error(),
            "Too many keys are already being waited for. The owner needs to answer those first, in the TavelQuorn "
            "menu under Keys.");
  ASSERT_TRUE(request_user_key(folder_, "KEY_3", "newer", "x").ok());
  ASSERT_EQ(list().wanted.size(), 20u);
  EXPECT_EQ(list().wanted.back().name, "KEY_3");
  EXPECT_EQ(list().wanted.back().reason, "newer");

  for (int i = 0; i < 20; ++i) ASSERT_TRUE(add_program_ask(folder_, "KEY_1", "/bin/p" + std::to_string(i)).ok());
  ASSERT_TRUE(add_program_ask(folder_, "KEY_1", "/bin/p4").ok()) << "an ask already waiting adds nothing";
  EXPECT_EQ(add_program_ask(folder_, "KEY_1", "/bin/p20").error(),
            "Too many programs are already waiting for the owner's answer, in the TavelQuorn menu under Keys.");
  ASSERT_TRUE(allow_program(folder_, "KEY_1", "/bin/p4").ok());
  ASSERT_TRUE(allow_program(folder_, "KEY_1", "/bin/p4").ok());
  EXPECT_EQ(list().asks.size(), 19u) << "the granted ask is answered";
  EXPECT_EQ(list().allowed.size(), 1u) << "a pair is granted once";
  ASSERT_TRUE(disallow_program(folder_, "KEY_1", "/bin/p4").ok());
  ASSERT_TRUE(disallow_program(folder_, "KEY_1", "/bin/p5").ok());
  EXPECT_TRUE(list().allowed.empty());
  EXPECT_EQ(list().asks.size(), 18u);
  EXPECT_EQ(disallow_program(folder_, "bad", "/bin/p5").error(), kNotAName);
  EXPECT_EQ(add_program_ask(folder_, "LD_PRELOAD", "/bin/p5").error(), settings_name("LD_PRELOAD"));
}

TEST_F(UserKeyListTest, DamagedListBlocksChangesAndReadsAsEmpty) {
  ASSERT_TRUE(request_user_key(folder_, "KEY_1", "r", "x").ok());
  std::ofstream(folder_ / "user-keys.json") << R"({"saved":[{"saved_at":1}]})";
  const std::string damaged = "The list of keys (user-keys.json) is damaged and can't be read.";
  EXPECT_EQ(request_user_key(folder_, "KEY_2", "r", "x").error(), damaged);
  EXPECT_EQ(record_saved_key(folder_, "KEY_2", LocalChoice::kNo).error(), damaged);
  EXPECT_EQ(load_user_keys_or_empty(folder_), user_keys::Index{});
  EXPECT_EQ(testing::file_text(folder_ / "user-keys.json"), R"({"saved":[{"saved_at":1}]})") << "left as it was";
  EXPECT_FALSE(platform::file_lock_is_held(folder_ / "user-keys.lock").value());

  std::ofstream(folder_ / "user-keys.json") << R"({"other":1,"asks":[],"list_id":"x"})";
  EXPECT_EQ(list().list_id, "x") << "unknown members are ignored";
}

TEST_F(UserKeyListTest, TheLockIsWaitedForAndNeverTakenFromALiveHolder) {
  fs::create_directories(folder_);
  const fs::path lock_file = folder_ / "user-keys.lock";
  {
    auto held = UserKeysLock::take(folder_);
    ASSERT_TRUE(held.ok());
    const auto started = std::chrono::steady_clock::now();
    auto busy = UserKeysLock::take(folder_, 100ms);
    EXPECT_EQ(busy.error(), "The list of keys is busy. Try again in a moment.");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);

    // However long it has been held, a live holder keeps it: two writers
    // would otherwise interleave their read-change-write.
    fs::last_write_time(lock_file, fs::file_time_type::clock::now() - 1h);
    EXPECT_FALSE(UserKeysLock::take(folder_, 100ms).ok()) << "an old lock file of a live holder";
  }
  EXPECT_FALSE(platform::file_lock_is_held(lock_file).value()) << "released";
  ASSERT_TRUE(request_user_key(folder_, "KEY_1", "r", "x").ok()) << "a lock file nobody holds is taken";

  // A holder that dies leaves the lock free at once.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder_pid = ::fork();
  ASSERT_GE(holder_pid, 0);
  if (holder_pid == 0) {
    auto held = UserKeysLock::take(folder_);
    const char byte = held.ok() ? 'y' : 'n';
    (void)::write(ready[1], &byte, 1);
    for (;;) ::pause();
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_EQ(byte, 'y');
  EXPECT_FALSE(UserKeysLock::take(folder_, 50ms).ok()) << "held by the other process";
  ::kill(holder_pid, SIGKILL);
  ASSERT_EQ(::waitpid(holder_pid, nullptr, 0), holder_pid);
  EXPECT_TRUE(UserKeysLock::take(folder_, 100ms).ok()) << "free once its holder died";

  // A change waits for a live holder and goes on once it lets go.
  std::optional<UserKeysLock> holder(UserKeysLock::take(folder_).value());
  std::thread release([&] {
    std::this_thread::sleep_for(150ms);
    holder.reset();
  });
  ASSERT_TRUE(request_user_key(folder_, "KEY_2", "r", "x").ok());
  release.join();
  EXPECT_EQ(list().wanted.size(), 2u);
}

TEST_F(UserKeyListTest, TwoProcessesChangingAtOnceLoseNothing) {
  ASSERT_TRUE(record_saved_key(folder_, "SHARED_KEY", LocalChoice::kNo).ok());
  constexpr int kEach = 15;
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool ok = true;
      for (int i = 0; i < kEach; ++i) {
        ok = ok && allow_program(folder_, "SHARED_KEY", "/bin/p" + std::to_string(p) + "-" + std::to_string(i)).ok();
      }
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(list().allowed.size(), 2u * kEach);
}

TEST_F(UserKeyListTest, SavedKeysValuesAndTheirRepair) {
  UserKeys keys = UserKeys::open(folder_);
  ASSERT_TRUE(keys.store_value("GITHUB_TOKEN", crypto::bytes_of("  ghp_first \n"), LocalChoice::kKeep).ok());
  auto stored = keys.value("GITHUB_TOKEN");
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ(crypto::text_of((*stored)->view()), "ghp_first");
  EXPECT_EQ(testing::file_text(folder_ / "secrets" / "user-GITHUB-TOKEN"), "ghp_first");
  EXPECT_TRUE(keys.is_saved("GITHUB_TOKEN"));
  EXPECT_EQ(keys.store_value("GITHUB_TOKEN", crypto::bytes_of(" "), LocalChoice::kKeep).error(), "The key is empty.");
  EXPECT_EQ(keys.set_local_only("OTHER_KEY", true).error(), "OTHER_KEY isn't saved here.");

  // The list cannot record the save: the key store goes back to what the
  // list describes, the old value or no entry at all.
  const std::string damaged = "The list of keys (user-keys.json) is damaged and can't be read.";
  const std::string good_list = testing::file_text(folder_ / "user-keys.json");
  std::ofstream(folder_ / "user-keys.json") << "{";
  EXPECT_EQ(keys.store_value("GITHUB_TOKEN", crypto::bytes_of("ghp_second"), LocalChoice::kKeep).error(), damaged);
  EXPECT_EQ(testing::file_text(folder_ / "secrets" / "user-GITHUB-TOKEN"), "ghp_first");
  EXPECT_EQ(keys.store_value("NEW_TOKEN", crypto::bytes_of("tok"), LocalChoice::kKeep).error(), damaged);
  EXPECT_FALSE(fs::exists(folder_ / "secrets" / "user-NEW-TOKEN"));
  std::ofstream(folder_ / "user-keys.json") << good_list;

  std::ofstream(folder_ / "secrets" / "user-GITHUB-TOKEN") << "\xff\xfe";
  EXPECT_FALSE(keys.value("GITHUB_TOKEN")->has_value()) << "a value that is not text counts as missing";
  EXPECT_TRUE(keys.is_saved("GITHUB_TOKEN"));

  ASSERT_TRUE(keys.remove("GITHUB_TOKEN").ok());
  EXPECT_FALSE(fs::exists(folder_ / "secrets" / "user-GITHUB-TOKEN"));
  EXPECT_FALSE(keys.is_saved("GITHUB_TOKEN"));
  EXPECT_TRUE(keys.remove("NEVER_SAVED").ok());
  EXPECT_EQ(keys.value("bad").error(), kNotAName);
}

TEST_F(UserKeyListTest, TheChoiceToSendKeys) {
  EXPECT_FALSE(send_keys_chosen(folder_));
  ASSERT_TRUE(save_send_keys_choice(folder_, true).ok());
  EXPECT_EQ(testing::file_text(folder_ / "synced-keys-send"), "on");
  EXPECT_TRUE(send_keys_chosen(folder_));
  ASSERT_TRUE(save_send_keys_choice(folder_, false).ok());
  ASSERT_TRUE(save_send_keys_choice(folder_, false).ok()) << "already off";
  EXPECT_FALSE(send_keys_chosen(folder_));
  fs::create_directories(folder_ / "synced-keys-send" / "inside");
  auto refused = save_send_keys_choice(folder_, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display().rfind(
                "couldn't read or write the account state: saving the choice to send keys: ", 0),
            0u)
      << refused.error().display();
}

}  // namespace
}  // namespace tq::account
