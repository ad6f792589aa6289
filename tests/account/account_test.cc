// The account folder: opening (which base is used), the lock, and the
// three-way merge that lets programs sharing the folder save without undoing
// each other's changes, also between real processes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "account/account.h"
#include "account/api_base.h"
#include "common/file_contents.h"
#include "common/scoped_env.h"
#include "common/temp_dir.h"

namespace tq::account {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Drives the account folder through its file: each test writes account.json into a temporary
// folder, opens it with Account::open, edits the state in memory, calls save_account and reads the
// result back from disk. An opened account carries two copies, state, which the test edits, and
// loaded, what was last read or saved; a save works from the difference between them. The merge
// tests depend on order: both accounts must be open before the first save, or neither copy is
// stale. Children made by fork stand in for other programs, and only the files and an exit status
// come back from them.
void write_state(const fs::path& folder, const AccountState& s) {
  // A fatal assertion in a helper returns from the helper only, so a failed write marks the test
  // as failed while the caller runs on.
  ASSERT_TRUE(state::save_account_state_file(folder, s).ok());
}

// Only the base and the account id are filled in; the other fields keep their defaults, so a value
// found there after a save must come from the test's own edits.
AccountState signed_in(std::string account_id) {
  AccountState s;
  s.api_base = "https://service.example";
  s.account_id = std::move(account_id);
  return s;
}

// Runs body in a child process and waits for it; the child's exit status
// is 0 when body returned true.
void in_child(const std::function<bool()>& body) {
  // The child works on a copy of this process's memory, so anything body changes in captured
  // variables is lost when it ends.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // _exit ends the child without destroying the test's copied objects or flushing its copied stdio
  // buffers. A plain return here would let the rest of the test run in both processes.
  if (pid == 0) ::_exit(body() ? 0 : 1);
  int status = 0;
  // Waiting here means the child's save or lock attempt is over before the caller's next step,
  // which the tests rely on for their order.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The exit status has a meaning only after a normal exit, so WIFEXITED comes first and a child
  // killed by a signal also fails.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Account, OpenWithoutStateFile) {
  TempDir dir;
  // A variable set on the machine running the tests would otherwise be taken as the base, because
  // there is no state file to name one.
  ScopedEnv api("TAVELQUORN_API", std::nullopt);
  auto account = Account::open(dir / "acct");
  ASSERT_TRUE(account.ok()) << account.error().display();
  EXPECT_EQ(account->state.api_base, kDefaultApiBase);
  EXPECT_EQ(account->require_account_id().error().display(), "Not signed in.");
  auto signed_in_account = Account::load_signed_in(dir / "acct");
  ASSERT_TRUE(signed_in_account.ok());
  // Having no account is a successful answer with nothing in it; the error result is kept for a
  // folder whose state can't be read.
  EXPECT_FALSE(signed_in_account->has_value());
  EXPECT_FALSE(fs::exists(dir / "acct")) << "opening creates nothing";
}

TEST(Account, BaseChoice) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* recorded;
    std::optional<const char*> env;
    std::optional<const char*> given;
    const char* expected;  // empty: opening fails with bad_api_base
  };
  const Case cases[] = {
      {"given wins", "https://file.example", "https://env.example", "https://given.example", "https://given.example"},
      {"empty given is no given", "https://file.example", "https://env.example", "", "https://file.example"},
      {"file over environment", "https://file.example", "https://env.example", std::nullopt, "https://file.example"},
      {"environment when file has none", "", "https://env.example", std::nullopt, "https://env.example"},
      {"default last", "", std::nullopt, std::nullopt, "https://account.tavelquorn.app"},
      {"empty environment fails", "", "", std::nullopt, ""},
      {"plain http to a remote host fails", "http://remote.example", std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir / c.name;
    AccountState s;
    s.api_base = c.recorded;
    // The row's folder doesn't exist yet, so this save has to create it as well.
    write_state(folder, s);
    ScopedEnv api("TAVELQUORN_API", c.env ? std::optional<std::string>(*c.env) : std::nullopt);
    auto account = Account::open(folder, c.given ? std::optional<std::string_view>(*c.given) : std::nullopt);
    if (*c.expected == '\0') {
      ASSERT_FALSE(account.ok());
      // A refused base is an API error wrapped in the account error, unlike an unreadable file,
      // which is reported as kState.
      EXPECT_EQ(account.error().kind, AccountError::Kind::kApi);
      EXPECT_EQ(account.error().api.code, "bad_api_base");
      continue;
    }
    ASSERT_TRUE(account.ok()) << account.error().display();
    EXPECT_EQ(account->state.api_base, c.expected);
  }
}

TEST(Account, BaseFromEnvironmentIsRecordedBySave) {
  TempDir dir;
  write_state(dir.path(), AccountState{});
  {
    ScopedEnv api("TAVELQUORN_API", "https://env.example");
    auto account = Account::open(dir.path());
    ASSERT_TRUE(account.ok());
    // The test edits nothing, yet this save must write, because the base in use came from the
    // environment and the file has none.
    ASSERT_TRUE(save_account(*account).ok());
  }
  ScopedEnv api("TAVELQUORN_API", "https://later.example");
  // A recorded base outranks the environment, so getting env.example back shows it reached the
  // file; otherwise later.example would be used.
  EXPECT_EQ(Account::open(dir.path())->state.api_base, "https://env.example");
}

TEST(Account, UnreadableStateIsAnErrorNotAnEmptyState) {
  TempDir dir;
  // This is well-formed JSON that lacks api_base, and the message has to name that member. Taken
  // as an empty state, such a file would look like a computer that is not signed in.
  std::ofstream(dir / "account.json") << "{\"vault_key_version\": 0}";
  auto account = Account::open(dir.path());
  ASSERT_FALSE(account.ok());
  EXPECT_EQ(account.error().kind, AccountError::Kind::kState);
  EXPECT_NE(account.error().display().find("api_base"), std::string::npos) << account.error().display();
  auto signed_in_account = Account::load_signed_in(dir.path());
  ASSERT_FALSE(signed_in_account.ok());
  EXPECT_EQ(signed_in_account.error(), account.error().display());
}

TEST(Account, UnknownMembersAreNotWrittenBack) {
  TempDir dir;
  std::ofstream(dir / "account.json") << R"({"api_base": "https://a.example", "vault_key_version": 2, "extra": 1})";
  auto account = Account::open(dir.path());
  ASSERT_TRUE(account.ok()) << account.error().display();
  // Some field has to change, because a save with no changes leaves the file as it is and the
  // extra member would still be there.
  account->state.pairing_confirmed = true;
  ASSERT_TRUE(save_account(*account).ok());
  const std::string text = testing::file_text(dir / "account.json");
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_NE(text.find("\"vault_key_version\": 2"), std::string::npos);
}

TEST(Account, SaveWithNothingChangedLeavesTheFileAlone) {
  TempDir dir;
  // Not the writer's own layout, so a rewrite would show.
  const std::string compact = R"({"api_base":"https://a.example","vault_key_version":2})";
  std::ofstream(dir / "account.json") << compact;
  auto account = Account::open(dir.path());
  ASSERT_TRUE(account.ok()) << account.error().display();
  ASSERT_TRUE(save_account(*account).ok());
  EXPECT_EQ(testing::file_text(dir / "account.json"), compact);

  // The counterpart to the untouched file: one changed field is enough to rewrite it, and the
  // space after the colon is the writer's own layout.
  account->state.vault_key_version = 3;
  ASSERT_TRUE(save_account(*account).ok());
  EXPECT_NE(testing::file_text(dir / "account.json").find("\"vault_key_version\": 3"), std::string::npos);
}

// Both edits start from the same file contents, and check gets the state read back from disk after
// both saves.
struct MergeCase {
  const char* name;
  std::function<void(AccountState&)> first;   // opened first, saves first
  std::function<void(AccountState&)> second;  // opened before the first saved, saves after
  std::function<void(const AccountState&)> check;
};

// Each save applies only its own account's changes to what the file holds by then. In the first
// case b still has pairing_confirmed false when it saves, but it changed only device_state, so the
// file ends up with both edits.
TEST(Account, MergeOfTwoOpenAccounts) {
  const MergeCase cases[] = {
      {"different fields both kept", [](AccountState& s) { s.pairing_confirmed = true; },
       [](AccountState& s) { s.device_state = "active"; },
       [](const AccountState& s) {
         EXPECT_TRUE(s.pairing_confirmed);
         EXPECT_EQ(s.device_state, "active");
       }},
      {"sign-out is not undone by a stale save", [](AccountState& s) { s.account_id.reset(); },
       [](AccountState& s) { s.email = "someone@example.org"; },
       [](const AccountState& s) {
         // The second account still has acct-1 in memory. Writing that id back would sign the
         // folder in again, so the whole stale change is dropped, the email included.
         EXPECT_FALSE(s.account_id);
         EXPECT_FALSE(s.email) << "the stale program's change belongs to the old account";
       }},
      {"newer roster head wins",
       [](AccountState& s) {
         s.roster_head_seq = 7;
         s.roster_head_hash = "seven";
       },
       [](AccountState& s) {
         s.roster_head_seq = 5;
         s.roster_head_hash = "five";
       },
       [](const AccountState& s) {
         // The roster head only moves forward: 5 is saved after 7 and loses. The hash has to stay
         // with its number, or seq 7 would be paired with the hash of another entry.
         EXPECT_EQ(s.roster_head_seq, 7);
         EXPECT_EQ(s.roster_head_hash, "seven");
       }},
      {"removed keys are only added", [](AccountState& s) { s.removed_sign_pubs = {"A"}; },
       [](AccountState& s) { s.removed_sign_pubs = {"B"}; },
       [](const AccountState& s) { EXPECT_EQ(s.removed_sign_pubs, (std::vector<std::string>{"A", "B"})); }},
      {"same field: the later save wins", [](AccountState& s) { s.vault_key_version = 3; },
       [](AccountState& s) { s.vault_key_version = 4; },
       [](const AccountState& s) { EXPECT_EQ(s.vault_key_version, 4); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_state(dir.path(), signed_in("acct-1"));
    auto a = Account::open(dir.path());
    auto b = Account::open(dir.path());
    ASSERT_TRUE(a.ok() && b.ok());
    c.first(a->state);
    ASSERT_TRUE(save_account(*a).ok());
    c.second(b->state);
    ASSERT_TRUE(save_account(*b).ok());
    // A successful save brings both copies level, so the next save counts only edits made after
    // this one.
    EXPECT_EQ(b->state, b->loaded);
    c.check(*read_account_state(dir.path()));
  }
}

TEST(Account, TwoProcessesMergeTheirSaves) {
  TempDir dir;
  write_state(dir.path(), signed_in("acct-1"));
  auto parent = Account::open(dir.path());
  ASSERT_TRUE(parent.ok());
  // The parent opened the folder before this child runs and saves after it, so the parent's copy
  // is stale in the same way as b's above.
  in_child([&] {
    auto child = Account::open(dir.path());
    if (!child.ok()) return false;
    child->state.device_state = "pending";
    child->state.removed_sign_pubs.push_back("child-key");
    return save_account(*child).ok();
  });
  parent->state.pairing_confirmed = true;
  parent->state.removed_sign_pubs.push_back("parent-key");
  ASSERT_TRUE(save_account(*parent).ok());
  const AccountState on_disk = *read_account_state(dir.path());
  EXPECT_EQ(on_disk.device_state, "pending");
  EXPECT_TRUE(on_disk.pairing_confirmed);
  EXPECT_EQ(on_disk.removed_sign_pubs, (std::vector<std::string>{"child-key", "parent-key"}));
}

TEST(Account, LockHeldTooLongFailsAndWritesNothing) {
  TempDir dir;
  write_state(dir.path(), signed_in("acct-1"));
  const std::string before = testing::file_text(dir / "account.json");
  // The lock is held by this same process, so it must also keep out a second holder within one
  // process.
  auto held = lock_account_files(dir.path());
  ASSERT_TRUE(held.ok());
  // Opening works while the lock is held; it is the save that has to wait for it.
  auto account = Account::open(dir.path());
  account->state.pairing_confirmed = true;
  auto saved = save_account(*account, std::chrono::milliseconds(60));
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().display(),
            "couldn't read or write the account state: another TavelQuorn process is holding the account files. "
            "Try again.");
  EXPECT_EQ(testing::file_text(dir / "account.json"), before);
  // A failed save must leave loaded alone. The edit then still counts as unsaved, and the same
  // account can be saved again once the lock is free.
  EXPECT_FALSE(account->loaded.pairing_confirmed);
  held->release();
  EXPECT_TRUE(save_account(*account).ok());
}

TEST(Account, LockIsExclusiveBetweenProcesses) {
  TempDir dir;
  auto held = lock_account_files(dir / "new-folder");
  ASSERT_TRUE(held.ok()) << "the folder is created for the lock";
  // The body returns true when the lock is refused, so an exit status of 0 here means the child
  // was kept out.
  in_child([&] { return !lock_account_files(dir / "new-folder", std::chrono::milliseconds(40)).ok(); });
  held->release();
  // The same call now has to succeed, which shows the earlier refusal came from the held lock and
  // not from the folder.
  in_child([&] { return lock_account_files(dir / "new-folder", std::chrono::milliseconds(40)).ok(); });
}

}  // namespace
}  // namespace tq::account
