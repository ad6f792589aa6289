// The seen record in the account folder: what reads as a record, what a
// failed save says, the check against a service's head, and a writer killed
// while it replaces the file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/killed_child.h"
#include "sync/sync_fixture.h"
#include "account/sync_seen.h"

namespace tq::sync {
namespace {

using namespace testing;
using tq::testing::KillPlan;

// The JSON literals below spell this id out again, so a change here has to be made in them too, or
// their records would belong to another account.
constexpr const char* kAccountId = "01JACCOUNT0000000000000000";

// Fills in only the folder and the id, in memory; nothing is written to disk. Passing std::nullopt
// gives an account without an id, which the default argument would otherwise hide.
account::Account account_in(const fs::path& folder, std::optional<std::string> account_id = kAccountId) {
  account::Account account;
  account.folder = folder;
  account.state.account_id = std::move(account_id);
  return account;
}

// Each refusal reads as no record at all, with no error to tell one cause from another. Only
// first_hash may be missing from a record that still reads.
TEST(SyncSeen, ReadsOnlyThisAccountsWholeRecord) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file
    std::optional<state::Seen> want;
  };
  const Case cases[] = {
      {"no file", std::nullopt, std::nullopt},
      {"a record", R"({"account_id":"01JACCOUNT0000000000000000","seq":12,"first_hash":"h1"})",
       state::Seen{kAccountId, 12, "h1"}},
      {"no first_hash reads as empty", R"({"account_id":"01JACCOUNT0000000000000000","seq":3})",
       state::Seen{kAccountId, 3, ""}},
      {"other members ignored", R"({"account_id":"01JACCOUNT0000000000000000","seq":3,"first_hash":"h","x":[1]})",
       state::Seen{kAccountId, 3, "h"}},
      {"another account", R"({"account_id":"01JOTHER000000000000000000","seq":12,"first_hash":"h1"})", std::nullopt},
      {"account differs in case", R"({"account_id":"01jaccount0000000000000000","seq":12})", std::nullopt},
      {"no seq", R"({"account_id":"01JACCOUNT0000000000000000","first_hash":"h1"})", std::nullopt},
      {"no account_id", R"({"seq":12,"first_hash":"h1"})", std::nullopt},
      {"seq not an integer", R"({"account_id":"01JACCOUNT0000000000000000","seq":"12"})", std::nullopt},
      {"torn", R"({"account_id":"01JACCOUNT0000000000000000","se)", std::nullopt},
      {"empty file", "", std::nullopt},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // Tests whether the case has a file, not whether it has text: the "empty file" case writes a
    // file of no bytes, while "no file" leaves the folder bare.
    if (c.file) write_text(dir.path() / "sync_seen.json", *c.file);
    EXPECT_EQ(load_sync_seen(account_in(dir.path())), c.want) << c.name;
  }
}

TEST(SyncSeen, AnAccountWithoutIdReadsNothing) {
  TempDir dir;
  // The file carries seq and first_hash, so finding no record in both checks below comes down to
  // the account's id and not to a missing member.
  write_text(dir.path() / "sync_seen.json", R"({"account_id":"","seq":12,"first_hash":"h1"})");
  EXPECT_EQ(load_sync_seen(account_in(dir.path(), std::nullopt)), std::nullopt);
  EXPECT_EQ(load_sync_seen(account_in(dir.path(), "")), std::nullopt);
}

TEST(SyncSeen, SaveReplacesTheRecordWholeInMemberOrder) {
  TempDir dir;
  const account::Account account = account_in(dir.path());
  ASSERT_TRUE(save_sync_seen(account, {kAccountId, 5, "old"}).ok());
  // This record is two bytes shorter than the first ("h" against "old"), so a save that wrote over
  // the old bytes without cutting the file would leave a tail behind and fail the exact
  // comparison.
  ASSERT_TRUE(save_sync_seen(account, {kAccountId, 9, "h"}).ok());
  EXPECT_EQ(read_text(dir.path() / "sync_seen.json"),
            R"({"account_id":"01JACCOUNT0000000000000000","seq":9,"first_hash":"h"})");
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(load_sync_seen(account), (state::Seen{kAccountId, 9, "h"}));
  // A temporary file used for the replacement must be gone once the save has returned.
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename(), "sync_seen.json") << "left behind: " << entry.path();
}

TEST(SyncSeen, AFailedSaveIsAnAccountStateErrorWithTheSystemsText) {
  TempDir dir;
  // A regular file stands where the account folder should be, so the save fails whatever rights
  // the test runs with.
  write_text(dir.path() / "not-a-folder", "x");
  const auto saved = save_sync_seen(account_in(dir.path() / "not-a-folder"), {kAccountId, 1, "h"});
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().kind, account::AccountError::Kind::kState);
  // Only the start of the system's part is matched, which leaves the error number free to differ
  // between platforms.
  EXPECT_NE(saved.error().display().find("(os error "), std::string::npos) << saved.error().display();
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "not-a-folder"));
}

// Three things must hold together: a first hash that is known, the same first hash on both sides,
// and a head below the seen seq. With 12 seen, a head of 10 is behind and a head of 12 is not. A
// record at seq 0 is not ahead even of a head of -1.
TEST(SyncSeen, AheadOfServerOnlyWithinTheSameHistoryAndBelowTheSeenSeq) {
  struct Case {
    const char* name;
    state::Seen seen;
    std::string first_hash;
    int64_t head;
    bool want;
  };
  const Case cases[] = {
      {"service behind in the same history", {kAccountId, 12, "h"}, "h", 10, true},
      {"service at the seen entry", {kAccountId, 12, "h"}, "h", 12, false},
      {"service further", {kAccountId, 12, "h"}, "h", 13, false},
      {"service lost everything", {kAccountId, 12, "h"}, "h", 0, true},
      {"another history", {kAccountId, 12, "h"}, "g", 10, false},
      {"seen at seq 0", {kAccountId, 0, "h"}, "h", -1, false},
      {"seen without a first hash", {kAccountId, 12, ""}, "", 10, false},
  };
  for (const Case& c : cases) EXPECT_EQ(seen_ahead_of_server(c.seen, c.first_hash, c.head), c.want) << c.name;
}

// Saves records with growing seqs as fast as it can, reporting each once its
// save returned, until it is killed.
[[noreturn]] void save_until_killed(const fs::path& folder, int report_fd) {
  const account::Account account = account_in(folder);
  for (int64_t seq = 1;; ++seq) {
    // The hash is made from the seq, so the test can tell whether both members it reads back came
    // from one save. _exit ends the process without running exit handlers, and 3 or 4 tells a
    // failed save from a failed report.
    if (!save_sync_seen(account, {kAccountId, seq, "h" + std::to_string(seq)}).ok()) ::_exit(3);
    // Reported only after the save returned; the other order would announce a seq the file might
    // not hold yet.
    if (::write(report_fd, &seq, sizeof seq) != sizeof seq) ::_exit(4);
  }
}

TEST(SyncSeen, AWriterKilledMidSaveLeavesTheLastRecordOrANewerOne) {
  for (useconds_t delay : {0u, 150u, 700u}) {
    TempDir dir;
    int64_t last_saved = 0;
    // The template argument has to match the type the writer sends as raw bytes. The second
    // callback overwrites last_saved, leaving the latest reported seq.
    ASSERT_TRUE(tq::testing::run_killed_child<int64_t>([&](int fd) { save_until_killed(dir.path(), fd); },
                                          [&](const int64_t& seq) { last_saved = seq; }, KillPlan{.wanted = 40, .delay_us = delay}));
    ASSERT_GE(last_saved, 40);
    const auto seen = load_sync_seen(account_in(dir.path()));
    ASSERT_TRUE(seen.has_value()) << "the record was torn after " << last_saved << " saves";
    // Not an equality: the writer may replace the file once more and be killed before it reports.
    // With 57 reported, a record at 58 is right and one at 56 is a lost save.
    EXPECT_GE(seen->seq, last_saved);
    EXPECT_EQ(seen->first_hash, "h" + std::to_string(seen->seq));
  }
}

}  // namespace
}  // namespace tq::sync
