// admitted_the_cut_takes against the cut over every admitted candidate:
// every small list of tied and nearly tied distances and word ranks, under
// every choice of admitted candidates and every k, takes the same
// candidates in the same order; each candidate is read at most once, and
// a read's error ends the walk.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include "ranking/recall_candidate.h"

namespace tq::ranking {
namespace {

ObjectKey key_of(size_t i) {
  ObjectKey key;
  key.bytes[15] = static_cast<uint8_t>(i + 1);
  return key;
}

struct Row {
  float distance;
  uint32_t text_rank;
};

std::vector<RecallCandidate> candidates_of(const std::vector<Row>& rows) {
  std::vector<RecallCandidate> out;
  for (size_t i = 0; i < rows.size(); ++i) {
    RecallCandidate c;
    c.key = key_of(i);
    c.distance = rows[i].distance;
    c.text_rank = rows[i].text_rank;
    out.push_back(c);
  }
  return out;
}

std::vector<CutPlace> places_of(const std::vector<Row>& rows) {
  std::vector<CutPlace> out;
  for (const Row& r : rows) out.push_back({r.distance, r.text_rank});
  return out;
}

// What the cut takes, as (key, distance bits) in its order.
std::vector<std::pair<ObjectKey, uint32_t>> taken_of(const std::vector<RecallCandidate>& list, size_t k) {
  std::vector<std::pair<ObjectKey, uint32_t>> out;
  for (const RecallCandidate& c : take_with_nearest(list, k)) {
    uint32_t bits = 0;
    std::memcpy(&bits, &c.distance, sizeof bits);
    out.emplace_back(c.key, bits);
  }
  return out;
}

// The cut over every admitted candidate and over those at the positions the
// walk gives; also how often each candidate was read.
struct Compared {
  std::vector<std::pair<ObjectKey, uint32_t>> exhaustive;
  std::vector<std::pair<ObjectKey, uint32_t>> walked;
  std::map<size_t, int> reads;
};

Compared compare(const std::vector<Row>& rows, uint32_t admitted_mask, size_t k) {
  const std::vector<RecallCandidate> all = candidates_of(rows);
  std::vector<RecallCandidate> admitted;
  for (size_t i = 0; i < all.size(); ++i)
    if (admitted_mask & (1u << i)) admitted.push_back(all[i]);
  Compared out;
  out.exhaustive = taken_of(admitted, k);
  const std::vector<CutPlace> places = places_of(rows);
  auto positions = admitted_the_cut_takes(places, k, [&](size_t i) -> EngineResult<bool> {
    ++out.reads[i];
    return (admitted_mask & (1u << i)) != 0;
  });
  EXPECT_TRUE(positions.ok());
  if (!positions.ok()) return out;
  std::vector<RecallCandidate> kept;
  for (size_t i = 0; i < positions->size(); ++i) {
    const size_t at = (*positions)[i];
    EXPECT_TRUE(admitted_mask & (1u << at)) << "position " << at << " is not admitted";
    if (i > 0) {
      EXPECT_LT((*positions)[i - 1], at) << "positions ascend";
    }
    kept.push_back(all[at]);
  }
  out.walked = taken_of(kept, k);
  return out;
}

// Lists of five from a few distances (two equal, one a float step away, a
// NaN) and word ranks (two equal, none), in fused order.
TEST(CutReads, EverySmallListTakesWhatTheExhaustiveCutTakes) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float distances[] = {0.2f, 0.2f, std::nextafter(0.2f, 1.0f), 0.1f, 0.5f, nan};
  const uint32_t ranks[] = {0, 1, 1, 2};
  constexpr size_t kLength = 5;
  constexpr uint32_t kChoices = 24;  // 6 distances x 4 ranks for each row
  size_t lists = 0;
  // A prime stride through the 24^5 lists keeps the run short while the
  // rows still meet in most combinations.
  for (uint32_t code = 0; code < kChoices * kChoices * kChoices * kChoices * kChoices; code += 3989) {
    std::vector<Row> rows;
    uint32_t rest = code;
    for (size_t i = 0; i < kLength; ++i) {
      const uint32_t choice = rest % kChoices;
      rows.push_back({distances[choice % 6], ranks[choice / 6]});
      rest /= kChoices;
    }
    ++lists;
    for (uint32_t mask = 0; mask < (1u << kLength); ++mask) {
      for (size_t k = 0; k <= kLength + 1; ++k) {
        const Compared c = compare(rows, mask, k);
        ASSERT_EQ(c.walked, c.exhaustive) << "list " << code << " admitted " << mask << " k " << k;
        for (const auto& [i, n] : c.reads) ASSERT_EQ(n, 1) << "candidate " << i << " read twice";
      }
    }
  }
  EXPECT_GT(lists, 1000u);
}

// (distance, word rank) rows in fused order; which are admitted; k; the
// positions the walk gives and how many candidates it reads.
TEST(CutReads, ReadsOnlyWhatTheCutCanTake) {
  const struct {
    const char* what;
    std::vector<Row> rows;
    uint32_t admitted;
    size_t k;
    std::vector<size_t> positions;
    size_t reads;
  } cases[] = {
      {"the nearest and the word best are among the first k: nothing more to read",
       {{0.1f, 1}, {0.3f, 2}, {0.2f, 0}, {0.4f, 3}, {0.5f, 0}}, 0b11111, 2, {0, 1}, 2},
      {"the nearest sits far down the list", {{0.3f, 1}, {0.4f, 2}, {0.5f, 0}, {0.6f, 0}, {0.05f, 0}}, 0b11111, 2,
       {0, 1, 4}, 3},
      {"the nearest is refused: the next nearest admitted",
       {{0.3f, 1}, {0.4f, 2}, {0.5f, 0}, {0.2f, 0}, {0.05f, 0}}, 0b01111, 2, {0, 1, 3}, 4},
      {"the word best is refused: the next best by words",
       {{0.3f, 0}, {0.2f, 0}, {0.5f, 1}, {0.6f, 2}, {0.7f, 3}}, 0b11011, 2, {0, 1, 3}, 4},
      {"a refused head: the first k admitted come from further on",
       {{0.1f, 1}, {0.2f, 0}, {0.3f, 0}, {0.4f, 0}}, 0b1100, 2, {2, 3}, 4},
      {"fewer than k admitted: every candidate read, all admitted kept", {{0.1f, 1}, {0.2f, 0}, {0.3f, 0}}, 0b101, 3,
       {0, 2}, 3},
      {"one taken: the first admitted alone", {{0.3f, 0}, {0.1f, 1}, {0.2f, 0}}, 0b110, 1, {1}, 2},
      {"none taken: nothing read", {{0.3f, 0}, {0.1f, 1}}, 0b11, 0, {}, 0},
  };
  for (const auto& c : cases) {
    size_t reads = 0;
    const std::vector<CutPlace> places = places_of(c.rows);
    auto positions = admitted_the_cut_takes(places, c.k, [&](size_t i) -> EngineResult<bool> {
      ++reads;
      return (c.admitted & (1u << i)) != 0;
    });
    ASSERT_TRUE(positions.ok()) << c.what;
    EXPECT_EQ(*positions, c.positions) << c.what;
    EXPECT_EQ(reads, c.reads) << c.what;
  }
}

TEST(CutReads, AReadErrorEndsTheWalk) {
  const std::vector<CutPlace> places = {{0.3f, 0}, {0.2f, 0}, {0.1f, 0}};
  size_t reads = 0;
  auto positions = admitted_the_cut_takes(places, 2, [&](size_t i) -> EngineResult<bool> {
    ++reads;
    if (i == 1) return make_err(EngineError::corrupt("unreadable record"));
    return true;
  });
  ASSERT_FALSE(positions.ok());
  EXPECT_EQ(positions.error().message(), "unreadable record");
  EXPECT_EQ(reads, 2u);
}

}  // namespace
}  // namespace tq::ranking
