// The watch loop on a scripted inbox with a clock of its own: when passes
// run, what they cover, how the periodic gap adapts, and what the health
// record shows. Changed paths are real files, since the loop asks whether
// any of them is a folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <stdexcept>

#include "common/temp_dir.h"
#include "watcher/watcher_health.h"
#include "watcher/watch_loop.h"
#include "watcher_test_util.h"

namespace tq::watcher {
namespace {

using std::chrono::seconds;
using Clock = WatchInbox::Clock;

// Messages due at given times after the start; time moves only when the
// loop waits or pauses. Disconnects once `disconnect` is set and nothing
// earlier is due.
class ScriptedInbox final : public WatchInbox {
 public:
  // Only the front of the script is ever looked at, so messages must be added in time order: one
  // at 5 s queued behind one at 10 s would not arrive before 10 s.
  void at(seconds when, WatchMessage message) { script_.emplace_back(start_ + when, std::move(message)); }
  // Cut to whole seconds, so two passes less than a second apart can show the same time.
  seconds elapsed() const { return std::chrono::duration_cast<seconds>(now_ - start_); }
  bool disconnect = false;

  Clock::time_point now() override { return now_; }
  uint64_t unix_ms() override {
    return 1'700'000'000'000ull + static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now_ - start_).count());
  }
  // A message due by the deadline wins over both the timeout and the disconnect, so whatever is
  // scripted in time is still delivered after `disconnect` is set. With no deadline the front
  // message comes however late it is due.
  Received receive(std::optional<Clock::time_point> deadline) override {
    if (!script_.empty() && (!deadline || script_.front().first <= *deadline)) {
      // A pause may already have carried the clock past the message's time; taking the maximum
      // keeps time from running backwards.
      now_ = std::max(now_, script_.front().first);
      return pop();
    }
    // With nothing scripted and no deadline, no later event could end the wait, so it counts as a
    // disconnect instead of blocking for good.
    if (disconnect || !deadline) return Received{Received::Kind::kDisconnected, {}};
    now_ = std::max(now_, *deadline);
    return Received{Received::Kind::kTimeout, {}};
  }
  // Takes only what is already due and never moves the clock, so draining the inbox costs no
  // scripted time.
  Received try_receive() override {
    if (!script_.empty() && script_.front().first <= now_) return pop();
    return Received{disconnect ? Received::Kind::kDisconnected : Received::Kind::kTimeout, {}};
  }
  // Messages that fall due during the pause stay queued for the next receive.
  void pause(Clock::duration d) override { now_ += d; }

 private:
  Received pop() {
    Received r{Received::Kind::kMessage, std::move(script_.front().second)};
    script_.pop_front();
    return r;
  }
  // Must stay declared before `now_`, whose initializer reads it: members are initialized in
  // declaration order.
  Clock::time_point start_ = Clock::time_point{} + std::chrono::hours(1);
  Clock::time_point now_ = start_;
  std::deque<std::pair<Clock::time_point, WatchMessage>> script_;
};

// What the loop asked of one pass, noted as the pass starts. `paths` is 0 for a full walk, which
// has no list of changed paths.
struct PassSeen {
  seconds at;
  bool targeted;
  size_t paths;
  bool rehash;
  uint64_t gap_secs;  // the health record's watchdog gap when it ran
};

class WatchLoopTest : public ::testing::Test {
 protected:
  // Makes the file on first use and leaves it alone afterwards, so repeating a name gives the same
  // path again, as the burst test needs.
  fs::path file(const std::string& name) {
    const fs::path path = dir_.path() / name;
    if (!fs::exists(path)) testing::write_file(path, "x");
    return path;
  }

  // Runs the loop until `passes` passes ran; `report_for` shapes each
  // pass's report (by its number, from 0).
  std::vector<PassSeen> run(size_t passes,
                            std::function<WatchPassReport(size_t)> report_for = [](size_t) { return WatchPassReport{}; }) {
    std::vector<PassSeen> seen;
    WatchLog log;
    WatchSet watch_set;
    LoopInputs in{inbox_,
                  [&](const WatchScope& scope, PassBudget&) {
                    const size_t n = seen.size();
                    // Recorded before `report_for` is called, so a pass that throws is still
                    // counted and still moves the numbering on.
                    seen.push_back(PassSeen{inbox_.elapsed(), scope.is_targeted(),
                                            scope.is_targeted() ? scope.changes.changed_paths->size() : 0, scope.rehash,
                                            health_->snapshot()->watchdog_gap_secs});
                    // This only asks for the end: the loop learns of it from the inbox once no
                    // scripted message is due first. The flag stays set after the run, so a second
                    // run in the same test needs a new inbox.
                    if (seen.size() >= passes) inbox_.disconnect = true;
                    WatchPassReport report = report_for(n);
                    report.registry_loaded = true;
                    return report;
                  },
                  log,
                  watch_set,
                  nullptr,
                  dir_.path(),
                  health_};
    watch_loop(in, settings_);
    return seen;
  }

  // A report with a single connector row, telling the loop that the pass found `synced` changes.
  static WatchPassReport with_changes(uint64_t synced) {
    WatchPassReport report;
    ConnectorPassOutcome row;
    row.connector_id = "c";
    row.synced = synced;
    report.rows.push_back(row);
    return report;
  }

  tq::testing::TempDir dir_{"tq-loop"};
  ScriptedInbox inbox_;
  LoopSettings settings_;
  std::shared_ptr<WatcherHealthRecord> health_ = std::make_shared<WatcherHealthRecord>();
};

TEST_F(WatchLoopTest, QuietGapsGrowFromThirtySecondsToTheCeiling) {
  const auto seen = run(8);
  ASSERT_EQ(seen.size(), 8u);
  // The waits between these times are 30, 60, 120, 240, 300, 1800 and 1800 s: doubling until 480
  // would pass 300, then a step up to the half-hour ceiling.
  const std::vector<int> at = {0, 30, 90, 210, 450, 750, 2550, 4350};
  for (size_t i = 0; i < at.size(); ++i) {
    EXPECT_EQ(seen[i].at.count(), at[i]) << "pass " << i;
    EXPECT_FALSE(seen[i].targeted);
  }
  // Each pass sees the gap that led up to it, not the next one: the pass at 90 s reads 60, the
  // wait since 30 s. The first reads the starting value.
  const std::vector<uint64_t> gaps = {30, 30, 60, 120, 240, 300, 1800, 1800};
  for (size_t i = 0; i < gaps.size(); ++i) EXPECT_EQ(seen[i].gap_secs, gaps[i]) << "pass " << i;
  EXPECT_EQ(health_->snapshot()->last_full_walk_unix_ms, 1'700'000'000'000ull + 4350'000ull);
}

TEST_F(WatchLoopTest, ASilentMissBringsTheGapBack) {
  // Pass 3 (a periodic walk at 210 s) finds a change nothing announced.
  const auto seen = run(6, [](size_t n) { return n == 3 ? with_changes(1) : WatchPassReport{}; });
  EXPECT_EQ(seen[3].at.count(), 210);
  // Without the find, the next walk would come 240 s later, at 450 s. The gap drops to 30 s
  // instead and then doubles again, giving 240 s and 300 s.
  EXPECT_EQ(seen[4].at.count(), 240);
  EXPECT_EQ(seen[5].at.count(), 300);
  EXPECT_EQ(health_->snapshot()->silent_misses, 1u);
}

TEST_F(WatchLoopTest, OneChangeGivesATargetedPassAfterTwoQuietSeconds) {
  inbox_.at(seconds(10), WatchMessage::changed({file("a.md")}));
  const auto seen = run(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].at.count(), 12);
  EXPECT_TRUE(seen[1].targeted);
  EXPECT_EQ(seen[1].paths, 1u);
  // The time recorded is that of the message, at 10 s, not of the pass it led to at 12 s.
  EXPECT_EQ(health_->snapshot()->last_event_unix_ms, 1'700'000'000'000ull + 10'000ull);
}

TEST_F(WatchLoopTest, ABurstIsMergedForAtMostTheBatchWindow) {
  // After the periodic walk at 30 s the gap is 60 s, so a burst from 35 s
  // ends by the window (at 65 s) before a full walk is due.
  for (int t = 35; t <= 100; ++t) inbox_.at(seconds(t), WatchMessage::changed({file("f" + std::to_string(t % 5))}));
  const auto seen = run(3);
  EXPECT_EQ(seen[2].at.count(), 65);
  EXPECT_TRUE(seen[2].targeted);
  EXPECT_EQ(seen[2].paths, 5u);
}

TEST_F(WatchLoopTest, UntrustworthyChangeSetsWalkEverything) {
  // The messages come from a function so that each case makes its files and folders only when its
  // turn comes.
  struct Case {
    const char* what;
    std::function<std::vector<WatchMessage>()> messages;
  };
  const std::vector<Case> cases = {
      {"65 distinct paths",
       [&] {
         std::vector<fs::path> paths;
         for (int i = 0; i < 65; ++i) paths.push_back(file("p" + std::to_string(i)));
         return std::vector<WatchMessage>{WatchMessage::changed(paths)};
       }},
      {"a folder among the paths",
       [&] {
         fs::create_directories(dir_.path() / "folder");
         return std::vector<WatchMessage>{WatchMessage::changed({file("a.md"), dir_.path() / "folder"})};
       }},
      {"an empty list (registry or lost events)",
       [&] { return std::vector<WatchMessage>{WatchMessage::changed({file("a.md")}), WatchMessage::changed({})}; }},
      {"a watcher error", [&] { return std::vector<WatchMessage>{WatchMessage::failed("descriptor failed")}; }},
  };
  for (const Case& c : cases) {
    // The last run left its inbox disconnected and its clock advanced. The health record and the
    // folder do carry over from case to case.
    inbox_ = ScriptedInbox();
    for (WatchMessage& m : c.messages()) inbox_.at(seconds(5), std::move(m));
    const auto seen = run(2);
    ASSERT_EQ(seen.size(), 2u) << c.what;
    EXPECT_FALSE(seen[1].targeted) << c.what;
  }
  // 64 paths still fit a targeted pass.
  inbox_ = ScriptedInbox();
  // Together with the 65-path case above, this pins the limit from both sides.
  std::vector<fs::path> paths;
  for (int i = 0; i < 64; ++i) paths.push_back(file("p" + std::to_string(i)));
  inbox_.at(seconds(5), WatchMessage::changed(paths));
  EXPECT_TRUE(run(2)[1].targeted);
}

// Files that are gone, links and other files that are not plain stay in a
// targeted pass (which removes what is gone); a watched folder that went
// away arrives as a message without paths and walks everything.
TEST_F(WatchLoopTest, GoneAndUnusualPathsStayTargeted) {
  fs::create_symlink(file("a.md"), dir_.path() / "link.md");
  // A link to a folder must not count as a folder here, or the whole batch would turn into a full
  // walk.
  fs::create_directory_symlink(dir_.path(), dir_.path() / "folder-link");
  ASSERT_EQ(::mkfifo((dir_.path() / "pipe").c_str(), 0600), 0);
  inbox_.at(seconds(5), WatchMessage::changed({dir_.path() / "gone.md", dir_.path() / "gone-folder" / "x.md",
                                               dir_.path() / "link.md", dir_.path() / "folder-link",
                                               dir_.path() / "pipe"}));
  auto seen = run(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[1].targeted);
  EXPECT_EQ(seen[1].paths, 5u);

  inbox_ = ScriptedInbox();
  inbox_.at(seconds(5), WatchMessage::changed({dir_.path() / "gone.md"}));
  // Arrives one second after the first message, inside the quiet time, so both merge into one
  // batch and the message without paths decides its scope.
  inbox_.at(seconds(6), WatchMessage::changed({}));
  seen = run(2);
  EXPECT_FALSE(seen[1].targeted);
}

TEST_F(WatchLoopTest, UnwatchedConnectorsKeepWalksWithinFiveMinutes) {
  WatchPassReport unwatched;
  unwatched.unwatched = {"c1"};
  const auto seen = run(8, [&](size_t) { return unwatched; });
  // In the quiet run this same wait is 1800 s; an unwatched connector holds it at 300 s.
  EXPECT_EQ(seen[6].at.count() - seen[5].at.count(), 300);
  EXPECT_EQ(seen[7].at.count() - seen[6].at.count(), 300);
  const auto health = health_->snapshot();
  // The list shows the latest state, so eight passes leave one entry, while the error count below
  // rises by one for each pass.
  EXPECT_EQ(health->unwatched_connectors, std::vector<std::string>{"c1"});
  EXPECT_EQ(health->watch_errors, 8u);
}

TEST_F(WatchLoopTest, BudgetRegistryAndReindexReruns) {
  // 0: budget used up -> a full pass after a one-second pause;
  // 1: registry changed -> at once; 2: re-index backlog -> 20 s later.
  const auto seen = run(4, [](size_t n) {
    WatchPassReport r;
    r.budget_exhausted = n == 0;
    r.registry_changed = n == 1;
    r.reindex_backlog = n == 2 ? 3 : 0;
    return r;
  });
  EXPECT_EQ(seen[1].at.count(), 1);
  EXPECT_EQ(seen[2].at.count(), 1);
  EXPECT_EQ(seen[3].at.count(), 21);
  for (const PassSeen& p : seen) EXPECT_FALSE(p.targeted);
}

TEST_F(WatchLoopTest, APassThatThrowsIsContained) {
  // The return type is spelled out because `return {}` gives the compiler nothing to deduce it
  // from.
  const auto seen = run(3, [](size_t n) -> WatchPassReport {
    if (n == 0) throw std::runtime_error("pass fault");
    return {};
  });
  ASSERT_EQ(seen.size(), 3u);
  // The fault costs no extra delay: the next walks come at 30 s and 90 s, as after a quiet pass.
  EXPECT_EQ(seen[1].at.count(), 30);
  EXPECT_EQ(health_->snapshot()->last_full_walk_unix_ms, 1'700'000'000'000ull + 90'000ull);
}

TEST_F(WatchLoopTest, FullWalkOnlyRehashesAtTheCeiling) {
  settings_.full_walk_only = true;
  inbox_.at(seconds(5), WatchMessage::changed({file("a.md")}));
  const auto seen = run(3);
  // The change at 5 s still starts a pass after two quiet seconds, but as a full rehashing walk.
  EXPECT_EQ(seen[1].at.count(), 7);
  // 1800 s after the pass at 7 s, although the gap in the health record stays at 30 throughout.
  EXPECT_EQ(seen[2].at.count(), 1807);
  for (const PassSeen& p : seen) {
    EXPECT_FALSE(p.targeted);
    EXPECT_TRUE(p.rehash);
    EXPECT_EQ(p.gap_secs, 30u);
  }
}

TEST(WatchChannel, DeliversUntilTheLastSenderGoesAndStopsAtOnceWhenClosed) {
  {
    auto [sender, receiver] = make_watch_channel();
    {
      WatchSender copy = sender;
      // The copy goes away at the end of this block; the channel must stay connected because
      // `sender` still holds it.
      EXPECT_TRUE(copy.send(WatchMessage::changed({"/a"})));
    }
    EXPECT_TRUE(sender.send(WatchMessage::failed("e")));
    // Drops the last sender while both messages are still queued: they must be delivered before
    // the disconnect shows.
    sender = WatchSender();
    EXPECT_EQ(receiver.try_receive().kind, Received::Kind::kMessage);
    EXPECT_EQ(receiver.receive(std::nullopt).message.error, "e");
    EXPECT_EQ(receiver.receive(std::nullopt).kind, Received::Kind::kDisconnected);
  }
  auto [sender, receiver] = make_watch_channel();
  EXPECT_TRUE(sender.send(WatchMessage::changed({"/a"})));
  // Closing differs from dropping the last sender: the queued message is discarded, the next
  // receive reports the disconnect, and later sends return false.
  sender.close();
  EXPECT_FALSE(sender.send(WatchMessage::changed({"/b"})));
  EXPECT_EQ(receiver.receive(std::nullopt).kind, Received::Kind::kDisconnected);
}

// The value is compared as text, not as a number or a truth word, so "01" and "true" leave the
// switch off. The environment belongs to the whole process, so the variable is unset at the end to
// keep it from later tests.
TEST(FullWalkOnlySwitch, OnlyExactlyOne) {
  for (const auto& [value, on] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {"1", true}, {"true", false}, {"01", false}, {"", false}, {std::nullopt, false}}) {
    if (value) {
      ::setenv("TAVELQUORN_WATCH_FULL_WALK_ONLY", value->c_str(), 1);
    } else {
      ::unsetenv("TAVELQUORN_WATCH_FULL_WALK_ONLY");
    }
    EXPECT_EQ(full_walk_only_from_env(), on) << value.value_or("(unset)");
  }
  ::unsetenv("TAVELQUORN_WATCH_FULL_WALK_ONLY");
}

}  // namespace
}  // namespace tq::watcher
