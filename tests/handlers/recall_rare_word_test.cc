// The recall tool returns the one memory that holds a query's rarest word
// (first by its words, last by meaning) for every k the tool accepts from 2
// on, over stores of 10, 1,000 and 10,000 memories on one topic, beside the
// nearest memory.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/rare_word_notes.h"
#include "handlers/recall/recall_tool.h"
#include "recall_fixture.h"

namespace tq::handlers::testing {
namespace {

using catalogue::RecallParams;
using catalogue::RecallResult;

// Fills the store with GetParam() topic notes and one note holding the rare word, and gives every
// query the same vector, the topic's axis. Nearness in meaning therefore points at the topic
// notes, and the rare note has to come in by its words.
class RareWordTool : public RecallFixture, public ::testing::WithParamInterface<size_t> {
 protected:
  void SetUp() override {
    const size_t count = GetParam();
    std::vector<std::pair<uint64_t, MemoryDraft>> notes;
    for (size_t i = 0; i < count; ++i) {
      tq::testing::NoteDraft note = tq::testing::topic_note(i, count, engine::testing::kWidth);
      // The text is taken before the note is moved from; note 0 is the one the test expects as the
      // nearest.
      if (i == 0) nearest_text_ = note.text;
      // Keys start at 1, so the topic notes take 1 to count and the rare note count + 1, with no
      // overlap.
      notes.push_back({i + 1, draft(std::move(note))});
    }
    tq::testing::NoteDraft rare = tq::testing::rare_word_note(engine::testing::kWidth);
    rare_text_ = rare.text;
    notes.push_back({count + 1, draft(std::move(rare))});
    write(notes);
    for (const std::string& query : tq::testing::rare_word_queries())
      embedder_->set(query, tq::testing::topic_axis(engine::testing::kWidth));
  }

  static MemoryDraft draft(tq::testing::NoteDraft note) {
    MemoryDraft m;
    m.text = std::move(note.text);
    m.embedding = std::move(note.embedding);
    return m;
  }

  std::string rare_text_, nearest_text_;
};

TEST_P(RareWordTool, EveryKFromTwoOnReturnsIt) {
  for (const std::string& query : tq::testing::rare_word_queries()) {
    for (uint64_t k = 1; k <= 50; ++k) {
      SCOPED_TRACE("\"" + query + "\", k = " + std::to_string(k));
      RecallParams p;
      p.query = query;
      p.k = k;
      auto answer = recall_with_stages(std::move(p), call(), nullptr, ReasoningBudget{});
      ASSERT_TRUE(answer.ok()) << answer.error().message;
      const RecallResult& result = answer.value();
      // The store of 10 topic notes holds 11 memories, so there k = 12 to 50 still gives 11 hits.
      ASSERT_EQ(result.hits.size(), std::min<uint64_t>(k, GetParam() + 1));
      // A single hit can't be both the rare note and the nearest one, so k = 1 checks the size
      // alone.
      if (k == 1) continue;
      const auto holds = [&](const std::string& text) {
        return std::any_of(result.hits.begin(), result.hits.end(), [&](const auto& h) { return h.text == text; });
      };
      EXPECT_TRUE(holds(rare_text_));
      EXPECT_TRUE(holds(nearest_text_));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(StoreSizes, RareWordTool, ::testing::Values(10, 1'000, 10'000));

}  // namespace
}  // namespace tq::handlers::testing
