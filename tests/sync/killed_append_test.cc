// A real process killed while it journals: what the next open must know.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>

#include "common/killed_child.h"
#include "state/sync_meta.h"
#include "sync/journal_file.h"
#include "sync/sync_fixture.h"
#include "sync/sync_state.h"

namespace tq::sync {
namespace {

using namespace testing;

struct Appended {
  uint64_t s = 0;
  uint64_t t = 0;
  uint64_t key = 0;
};

constexpr uint64_t kKeys = 4;

ObjectKey changed_key(uint64_t n) { return store::testing::key_n(n); }

// Journals changes of a few keys as fast as it can, reporting each line
// once its append returned, until it is killed.
[[noreturn]] void journal_until_killed(const fs::path& dir, int report_fd) {
  uint64_t now = 2'000'000;
  auto opened = open_sync_state(dir, store::FileSystem::real(), [&now] { return now; });
  if (!opened.ok() || !*opened) ::_exit(3);
  JournalSyncState& state = **opened;
  for (uint64_t i = 0;; ++i) {
    now += i % 3 == 0 ? 0 : 1;  // ties now and then
    const uint64_t key = i % kKeys;
    append_sync_journal(state, engine::JournalKind::Memory, changed_key(key));
    Appended message{state.next_seq - 1, state.last_t, key};
    if (::write(report_fd, &message, sizeof message) != sizeof message) ::_exit(4);
  }
}

TEST(KilledAppend, TheNextOpenKnowsEveryTimeThatWasJournaled) {
  TempDir dir;
  ManualClock clock;
  {
    auto fresh = new_sync_state(dir.path(), store::FileSystem::real(), clock.clock());
    ASSERT_TRUE(fresh.ok());
    // Times recorded and saved before the run: below what it journals.
    for (uint64_t key = 0; key < kKeys; ++key) (*fresh)->meta.key_t[changed_key(key).to_string()] = 100;
    (*fresh)->dirty = true;
    ASSERT_TRUE(save_sync_meta(**fresh).ok());
  }

  std::map<uint64_t, uint64_t> last_time_of_key;
  uint64_t last_s = 0;
  uint64_t last_t = 0;
  ASSERT_TRUE(tq::testing::run_killed_child<Appended>(
      [&](int fd) { journal_until_killed(dir.path(), fd); },
      [&](const Appended& m) {
        last_time_of_key[m.key] = m.t;
        last_s = m.s;
        last_t = m.t;
      },
      tq::testing::KillPlan{.wanted = 200, .delay_us = 300, .kill = true}));
  ASSERT_GE(last_s, 200u);

  clock.set(0);  // and a clock before 1970 on the restart
  LogCapture log;
  auto opened = open_sync_state(dir.path(), store::FileSystem::real(), clock.clock());
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  ASSERT_TRUE(*opened);
  JournalSyncState& state = **opened;

  // A pulled operation stamped between the saved time and a journaled one
  // must lose against the local change.
  for (const auto& [key, t] : last_time_of_key)
    EXPECT_GE(state.meta.key_t.at(changed_key(key).to_string()), t) << "key " << key;
  EXPECT_GT(state.next_seq, last_s);
  EXPECT_TRUE(state.needs_reseed) << "a change committed just before the kill may have no line";
  EXPECT_TRUE(log.any_contains("did not close its sync journal cleanly"));

  append_sync_journal(state, engine::JournalKind::Memory, changed_key(0));
  auto lines = read_sync_journal(journal_path(dir.path()), store::FileSystem::real());
  ASSERT_TRUE(lines.ok());
  ASSERT_FALSE(lines->empty());
  EXPECT_GT(lines->back().t, last_t);
  EXPECT_EQ(lines->back().s, state.next_seq - 1);
  for (size_t i = 1; i < lines->size(); ++i) {
    EXPECT_EQ((*lines)[i].s, (*lines)[i - 1].s + 1) << "no line lost or merged";
    EXPECT_GT((*lines)[i].t, (*lines)[i - 1].t);
  }
}

}  // namespace
}  // namespace tq::sync
