// The round's position: how it judges a service's history, and its cursor form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync/sync_position.h"

namespace tq::sync {
namespace {

// Checks how a SyncPosition judges a service's history from its first hash and roster number, what
// a default position holds, and what survives the trip to a cursor and back. This helper builds
// the positions for the history table, varying only the three fields the judgement is tested on.
SyncPosition position(std::string first_hash, std::vector<std::string> retired, int64_t min_first_roster) {
  SyncPosition p;
  p.account_id = "01JACCOUNT0000000000000000";
  p.first_hash = std::move(first_hash);
  p.retired_first = std::move(retired);
  p.min_first_roster = min_first_roster;
  return p;
}

TEST(SyncPosition, ClassifiesTheServicesHistoryByItsFirstEntry) {
  struct Case {
    const char* name;
    SyncPosition at;
    std::string first_hash;
    int64_t roster_seq;
    HistoryRelation want;
  };
  // The rows fix which check wins. A retired hash gives kOlder even when it equals the current
  // first hash. A roster number below the floor does too: 6 under 7 is older despite a matching
  // hash, while 7 is not. Otherwise an empty first hash accepts any history.
  const Case cases[] = {
      {"retired hash with nothing known yet", position("", {"old1", "old2"}, 0), "old2", 5, HistoryRelation::kOlder},
      {"retired hash beats an equal first hash", position("old1", {"old1"}, 0), "old1", 5, HistoryRelation::kOlder},
      {"roster below the floor", position("h", {}, 7), "h", 6, HistoryRelation::kOlder},
      {"roster below the floor, negative", position("", {}, 0), "x", -1, HistoryRelation::kOlder},
      {"roster at the floor is not older", position("h", {}, 7), "h", 7, HistoryRelation::kSame},
      {"nothing known yet", position("", {"old1"}, 3), "new", 3, HistoryRelation::kSame},
      {"same first hash", position("h", {}, 0), "h", 0, HistoryRelation::kSame},
      {"another first hash", position("h", {"old1"}, 0), "g", 4, HistoryRelation::kDifferent},
      {"first hashes compare byte for byte", position("h", {}, 0), "H", 4, HistoryRelation::kDifferent},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.at.classify_history(c.first_hash, c.roster_seq), c.want) << c.name;
}

TEST(SyncPosition, FreshPositionHoldsTheHashOfNoEntry) {
  const SyncPosition fresh;
  EXPECT_EQ(fresh.hash, std::string(43, 'A'));
  EXPECT_EQ(fresh.seq, 0);
  // Empty means no history is known yet, unlike hash, which starts as a full 43-character value.
  EXPECT_TRUE(fresh.first_hash.empty());
}

TEST(SyncPosition, CursorFormKeepsEveryFieldAndNoAuthorRoster) {
  state::SyncCursorMeta cursor;
  cursor.account_id = "01JACCOUNT0000000000000000";
  cursor.seq = 12;
  cursor.hash = "abc";
  cursor.roster_seq = 4;
  cursor.first_hash = "first";
  // The repeated "r1" shows that duplicates and order are kept.
  cursor.retired_first = {"r1", "r1", "r2"};
  cursor.min_first_roster = 3;
  cursor.author_roster = {{"device", 2}};

  const SyncPosition p = SyncPosition::from_cursor(cursor);
  EXPECT_EQ(p.seq, 12);
  EXPECT_EQ(p.retired_first, cursor.retired_first);

  state::SyncCursorMeta back = p.to_cursor();
  EXPECT_TRUE(back.author_roster.empty());
  // Clearing the one field that is dropped lets a single comparison cover all the others.
  cursor.author_roster.clear();
  EXPECT_EQ(back, cursor);
}

}  // namespace
}  // namespace tq::sync
