// The cross-encoder reranker on the tiny bert model: pair layout, window
// checks, chunk planning and parallel scoring, and the deadline thread body.
#include <gtest/gtest.h>

#include "models/reranker.h"
#include "models_test_support.h"

namespace tq::models {
namespace {

// Moves the loaded reranker out of its result, so each test owns the one it gets. The options
// arrive by value, which lets WindowChecks go on changing its own copy between loads.
Reranker load(RerankerOptions options) {
  auto reranker = Reranker::load(test::tiny_model("tiny-rerank.gguf"), options);
  EXPECT_TRUE(reranker.ok()) << (reranker.ok() ? "" : reranker.error().message());
  return std::move(reranker).value();
}

TEST(Reranker, PairsAreClsQuerySepPassageSepWithTheSecondSegmentShifted) {
  const Reranker reranker = load(daemon_reranker_options(2));
  const std::vector<llama_token> q = {7592};
  const std::vector<llama_token> p = {2088, 2088};
  // The shift of 30522 starts with the first passage token and also covers the closing separator,
  // while the separator after the query stays a plain 102. So 2088 becomes 32610 and the last 102
  // becomes 30624.
  EXPECT_EQ(reranker.pair_sequence(q, p), (std::vector<llama_token>{101, 7592, 102, 2088 + 30522, 2088 + 30522, 102 + 30522}));
  // Three special tokens, one for the query and two for the passage make 6, the length of the
  // sequence above.
  EXPECT_EQ(*reranker.pair_token_count("hello", "world world"), 6u);
}

TEST(Reranker, WindowChecks) {
  RerankerOptions options = daemon_reranker_options(2);
  EXPECT_EQ(load(options).window(), 512u);
  // 513 is the smallest window that must be refused, being one past the 512 the model was trained
  // for.
  options.window = 513;
  auto over = Reranker::load(test::tiny_model("tiny-rerank.gguf"), options);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(),
            "unsupported reranker model: requested n_ctx 513 exceeds the model's trained context of 512 (absolute "
            "position embeddings have no row past it)");
  // Zero is an error of its own and is not read as a request for the model's default window.
  options.window = 0;
  EXPECT_EQ(Reranker::load(test::tiny_model("tiny-rerank.gguf"), options).error().message(),
            "unsupported reranker model: n_ctx must be nonzero");
  auto missing = Reranker::load("/no/such.gguf", daemon_reranker_options(2));
  EXPECT_EQ(missing.error().message(), "failed to load reranker model /no/such.gguf: no such file");
}

TEST(Reranker, APairOfExactlyTheWindowIsScoredAndOneMoreFailsTheWholeCall) {
  const Reranker reranker = load(daemon_reranker_options(2));
  InProcessRerankModel model(reranker);
  // [CLS] q [SEP] p... [SEP]: 3 specials + 1 query token.
  std::string fits;
  // Each "world " is one token, so 508 of them with the 4 others fill the window exactly.
  for (int i = 0; i < 512 - 4; ++i) fits += "world ";
  auto exact = reranker.score("hello", {fits});
  ASSERT_TRUE(exact.ok()) << exact.error().message();
  EXPECT_TRUE(model.fits("hello", fits));
  EXPECT_EQ(model.pair_tokens("hello", fits), std::make_pair(uint64_t{512}, uint32_t{512}));
  // The text in fits ends in a space, so the added word is one more token, giving 513. The short
  // passage would fit by itself, but no partial scores come back: one pair that is too long fails
  // the call.
  auto over = model.score("hello", {"short", fits + "world"});
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(),
            "query+passage pair is 513 tokens, which exceeds the reranker's 512-token window; the caller must window the "
            "passage");
  EXPECT_FALSE(model.fits("hello", fits + "world"));
  // No passages is a success with no scores, not an error.
  EXPECT_TRUE(reranker.score("q", {})->empty());
}

TEST(Reranker, ChunkPlans) {
  struct Case {
    size_t sequences;
    uint32_t threads;
    size_t chunks;
    size_t per_chunk;
    uint32_t threads_per_chunk;
  };
  // In the rows that split, per_chunk is sequences over chunks, and threads_per_chunk is threads
  // over chunks rounded down. For example, 9 sequences on 8 threads make 3 chunks of 3, with 8 / 3
  // = 2 threads each.
  const Case cases[] = {{7, 8, 1, 7, 8}, {8, 8, 4, 2, 2}, {9, 8, 3, 3, 2}, {9, 6, 3, 3, 2}, {10, 4, 2, 5, 2}, {20, 3, 1, 20, 3}};
  for (const Case& c : cases) {
    const auto plan = Reranker::plan_chunks(c.sequences, c.threads, true);
    EXPECT_EQ(plan.chunks, c.chunks) << c.sequences << "/" << c.threads;
    // For a plan of one chunk only the chunk count is checked.
    if (plan.chunks > 1) {
      EXPECT_EQ(plan.per_chunk, c.per_chunk);
      EXPECT_EQ(plan.threads_per_chunk, c.threads_per_chunk);
    }
  }
  // The same 9 sequences on 8 threads that split in three above stay together when the last
  // argument is false.
  EXPECT_EQ(Reranker::plan_chunks(9, 8, false).chunks, 1u);
}

TEST(Reranker, ParallelChunksScoreAsOneBatchDoes) {
  const Reranker reranker = load(daemon_reranker_options(4));
  std::vector<std::string> passages;
  for (int i = 0; i < 9; ++i) passages.push_back("passage number " + std::to_string(i) + " about cats");
  ::setenv("TAVELQUORN_RERANK_PARALLEL", " 0 ", 1);
  // Both calls use one reranker and differ only in the environment variable, so the comparison
  // relies on the variable being read at each call and not once at load.
  auto single = reranker.score("cats", passages);
  ::setenv("TAVELQUORN_RERANK_PARALLEL", "00", 1);
  auto parallel = reranker.score("cats", passages);
  ::unsetenv("TAVELQUORN_RERANK_PARALLEL");
  ASSERT_TRUE(single.ok() && parallel.ok());
  ASSERT_EQ(single->size(), 9u);
  // Batches of different shape may add floats in a different order, so scores are compared within
  // 1e-4, and index by index, which also catches chunks put back in the wrong order.
  for (size_t i = 0; i < 9; ++i) EXPECT_NEAR((*single)[i], (*parallel)[i], 1e-4) << i;
}

TEST(Reranker, TheDeadlineThreadAccountsForALateFinish) {
  auto model = std::make_shared<InProcessRerankModel>(load(daemon_reranker_options(2)));
  // State 0 is a call still being waited for, and the thread must move it to 1. State 2 comes with
  // a stalled count of 1, and the thread must leave the state alone and bring the count back to 0.
  for (uint8_t waiter_state : {uint8_t{0}, uint8_t{2}}) {
    auto [sender, receiver] = OneShot<RerankReply>::make();
    auto done = std::make_shared<std::atomic<uint8_t>>(waiter_state);
    auto stalled = std::make_shared<std::atomic<uint64_t>>(waiter_state == 2 ? 1 : 0);
    // The body runs right here and not on a new thread, so it has finished before wait() is called
    // and the channel must hold the reply until then.
    rerank_call_thread(RerankCall{"cats", {"a cat"}, model, std::move(sender), done, stalled});
    auto reply = receiver.wait();
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->ok());
    EXPECT_EQ(stalled->load(), 0u);
    EXPECT_EQ(done->load(), waiter_state == 0 ? 1 : 2);
  }
}

}  // namespace
}  // namespace tq::models
