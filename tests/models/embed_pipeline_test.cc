// Cutting texts to the piece and token limits, the vector checks, and the
// query cache, with the real tokenizer where the budget matters.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "models/embed_pipeline.h"
#include "models/llama_embedder.h"
#include "models/model_worker.h"
#include "models/worker_models.h"
#include "models/text_pieces.h"
#include "models_test_support.h"

namespace tq::models {
namespace {

// Counts words as tokens; fails on the text "boom" and counts calls.
struct WordCounter {
  // Counts the failing calls too, and lets a test show that the counter was not called at all.
  int calls = 0;
  TokenCounter counter() {
    // The lambda holds a pointer to this WordCounter, which must therefore outlive the function it
    // returns.
    return [this](std::string_view text) -> Result<uint64_t, EngineError> {
      ++calls;
      // The first call passes even with "boom" in the text, so the failure comes from a later
      // call, once splitting is under way.
      if (text.find("boom") != std::string_view::npos && calls > 1) {
        return make_err(EngineError(EngineError::Kind::Embedding, "counter broke"));
      }
      uint64_t words = 0;
      bool in_word = false;
      for (char c : text) {
        const bool space = c == ' ' || c == '\n';
        // A word is counted at its first character, so blanks at the end add nothing: "fits  " is
        // one token.
        if (!space && !in_word) ++words;
        in_word = !space;
      }
      return words;
    };
  }
};

TEST(TokenBudgetSplit, CutsAtTheBlankInTheLastFifthAndDropsItFromTheNextPiece) {
  std::string sentence;
  // Gives 25 words with a blank after each, the last one included. With a budget of 10 they split
  // into 10, 10 and 5.
  for (int i = 0; i < 25; ++i) sentence += "word" + std::to_string(i) + " ";
  WordCounter words;
  auto pieces = split_to_token_budget(sentence, 10, words.counter());
  ASSERT_TRUE(pieces.ok());
  ASSERT_EQ(pieces->size(), 3u);
  EXPECT_EQ((*pieces)[0], "word0 word1 word2 word3 word4 word5 word6 word7 word8 word9");
  // rfind with position 0 is a prefix test. A blank kept from the cut would stand before "word10"
  // and fail it.
  EXPECT_EQ((*pieces)[1].rfind("word10 ", 0), 0u);
  // No cut is made at the end of the text, so its trailing blank stays.
  EXPECT_EQ((*pieces)[2], "word20 word21 word22 word23 word24 ");
}

TEST(TokenBudgetSplit, EdgeCases) {
  WordCounter words;
  // Empty text gives one empty piece, not an empty list, and the counter is not asked.
  EXPECT_EQ(*split_to_token_budget("", 3, words.counter()), std::vector<std::string>{""});
  EXPECT_EQ(words.calls, 0);
  // Text within the budget comes back unchanged, with both trailing blanks.
  EXPECT_EQ(*split_to_token_budget("fits  ", 3, words.counter()), std::vector<std::string>{"fits  "});
  // A single character over the budget is given whole.
  EXPECT_EQ(*split_to_token_budget("x", 0, words.counter()), std::vector<std::string>{"x"});
  // No white space in the last fifth: the cut is exact, on a character boundary.
  auto by_chars = split_to_token_budget("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 0, [](std::string_view t) -> Result<uint64_t, EngineError> {
    // Each character here is two bytes long. One alone costs 0 tokens and anything longer costs 1,
    // so with a budget of 0 the splitter has to go down to single characters, four in all.
    return static_cast<uint64_t>(t.size() > 2 ? 1 : 0);
  });
  ASSERT_TRUE(by_chars.ok());
  EXPECT_EQ(*by_chars, (std::vector<std::string>{"\xc3\xa9", "\xc3\xa9", "\xc3\xa9", "\xc3\xa9"}));
  WordCounter failing;
  // Seven words exceed the budget of 2, so more counting follows the first call. The counter's
  // error then comes back as the result, in place of the pieces.
  auto broken = split_to_token_budget("a b c d boom e f", 2, failing.counter());
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message(), "counter broke");
}

TEST(TextPieces, SixThousandBytesAtMostCutAtWhiteSpace) {
  // The limit is inclusive: exactly 6000 bytes stay in one piece.
  EXPECT_EQ(split_text_pieces(std::string(6000, 'a')).size(), 1u);
  // The text is 8001 bytes long and its only blank is at offset 5000. The cut goes back to it, and
  // the blank is in neither piece.
  std::string text = std::string(5000, 'a') + " " + std::string(3000, 'b');
  auto pieces = split_text_pieces(text);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0], std::string(5000, 'a'));
  EXPECT_EQ(pieces[1], std::string(3000, 'b'));
  // The two-byte character takes offsets 5999 and 6000, so a cut at 6000 would halve it. The cut
  // moves back to 5999, and the character opens the second piece with "zz".
  auto solid = split_text_pieces(std::string(5999, 'a') + "\xc3\xa9" + "zz");
  ASSERT_EQ(solid.size(), 2u);
  EXPECT_EQ(solid[0].size(), 5999u) << "never cut inside a character";
  EXPECT_TRUE(line_groups("").empty());
  std::string many;
  // The 450 lines fall into groups of 200, 200 and 50. Within a group the lines are joined by a
  // blank and the line endings are gone.
  for (int i = 0; i < 450; ++i) many += "l" + std::to_string(i) + "\r\n";
  auto groups = line_groups(many);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].rfind("l0 l1 l2", 0), 0u);
  EXPECT_EQ(groups[1].rfind("l200 ", 0), 0u);
}

TEST(EmbedPipeline, LongMemoriesArePiecedToTheRealTokenBudget) {
  auto loaded = LlamaEmbedder::load(test::tiny_model("tiny-embed.gguf"));
  ASSERT_TRUE(loaded.ok());
  // The test keeps its own handle to the loaded model, to count with the same tokenizer the
  // pipeline cuts by.
  const Embedder embedder(*loaded);
  // One token per two bytes: a 6000-byte piece holds about 3000 tokens.
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "a ";
  auto result = embed_remember_chunks(embedder, text);
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  const auto& [pieces, vectors] = *result;
  // The text is 10000 bytes, about 5000 tokens, and two pieces of at most 2048 can't hold that.
  ASSERT_GE(pieces.size(), 3u);
  // The two lists run in parallel: the vector at an index belongs to the piece at that index.
  ASSERT_EQ(vectors.size(), pieces.size());
  for (const MemoryPiece& piece : pieces) {
    // The budget counts "search_document: " and the special tokens.
    EXPECT_LE(*loaded->count_document_tokens(piece.text), 2048u);
    EXPECT_TRUE(piece.flag);
    EXPECT_EQ(piece.text.find("  "), std::string::npos);
  }
  EXPECT_EQ(*loaded->count_document_tokens(pieces[0].text), 2048u) << "the first piece fills the budget";
  // Unlike split_to_token_budget, which gives one empty piece, empty text here gives no pieces at
  // all.
  EXPECT_TRUE(embed_remember_chunks(embedder, "")->first.empty());

  // The second chunk is 6000 bytes, about 3000 tokens, so it is split in two. With the short chunk
  // that makes three.
  std::vector<SourceChunk> chunks = {{"short chunk", {"tag"}, {"H1"}, 1}, {text.substr(0, 2 * 3000), {"t"}, {"H2"}, 2}};
  auto split = embed_source_chunks(embedder, chunks);
  ASSERT_TRUE(split.ok());
  ASSERT_EQ(split->first.size(), 3u);
  EXPECT_EQ(split->first[0].text, "short chunk");
  // Both pieces of a split chunk carry its heading path, tags and kind.
  EXPECT_EQ(split->first[1].heading_path, std::vector<std::string>{"H2"});
  EXPECT_EQ(split->first[2].tags, std::vector<std::string>{"t"});
  EXPECT_EQ(split->first[2].kind, 2);
}

TEST(EmbedPipeline, VectorChecksInTheirOrder) {
  // The braces zero the id, which is why its third byte prints as 00.
  ModelId id{};
  id[0] = 0x0a;
  id[1] = 0x3f;
  const std::string name = model_id_list_text(id);
  EXPECT_EQ(name.rfind("[0a, 3f, 00, ", 0), 0u);
  // One vector is given where two documents are expected. The arguments after the id are the
  // store's width, the vectors, the expected count and whether to check the fp16 range.
  auto fewer = check_embedding_vectors(id, 2, {{1, 2}}, 2, true);
  ASSERT_FALSE(fewer.ok());
  EXPECT_EQ(fewer.error().message(), "embedder " + name + " returned 1 vectors for 2 documents");
  auto width = check_embedding_vectors(id, 2, {{1, 2, 3}}, 1, true);
  EXPECT_EQ(width.error().message(), "embedder " + name +
                                         " returned a 3-dimension vector, but this store expects 2; refusing to commit a "
                                         "mismatched embedding");
  // NaN is refused even with the fp16 check off.
  auto nan = check_embedding_vectors(id, 2, {{1, NAN}}, 1, false);
  EXPECT_FALSE(nan.ok());
  auto big = check_embedding_vectors(id, 2, {{1, 70000}}, 1, true);
  ASSERT_FALSE(big.ok());
  EXPECT_NE(big.error().message().find("beyond the fp16 range (65504)"), std::string::npos);
  // 65510 is above 65504 but still passes: in half precision, values below 65520 round down to
  // 65504 and don't overflow.
  EXPECT_TRUE(check_embedding_vectors(id, 2, {{1, 65510}}, 1, true).ok());
  EXPECT_TRUE(check_embedding_vectors(id, 2, {{1, 70000}}, 1, false).ok()) << "queries skip the fp16 check";
}

TEST(EmbedPipeline, QueryCacheKeepsTheLast64DistinctQueries) {
  auto loaded = LlamaEmbedder::load(test::tiny_model("tiny-embed.gguf"));
  ASSERT_TRUE(loaded.ok());
  const Embedder embedder(*loaded);
  // The cache is shared by the whole process, so entries left by other tests have to go first.
  clear_query_cache_for_testing();
  auto first = embed_query_cached(true, embedder, "query 0");
  ASSERT_TRUE(first.ok());
  // With "query 0" these make 65 distinct queries, one more than the cache keeps.
  for (int i = 1; i <= 64; ++i) ASSERT_TRUE(embed_query_cached(true, embedder, "query " + std::to_string(i)).ok());
  // Still the same vectors, whether cached or evicted and embedded again.
  EXPECT_EQ(*embed_query_cached(true, embedder, "query 0"), *first);
  EXPECT_EQ(*embed_query_cached(false, embedder, "query 0"), *first);
  ::setenv("TAVELQUORN_QUERY_EMBED_CACHE", " 0", 1);
  // The leading blank in the variable's value is part of the check. The task hands the embedder
  // back along with the vector.
  auto [back, vector] = embed_query_task("query 1", embedder);
  ::unsetenv("TAVELQUORN_QUERY_EMBED_CACHE");
  EXPECT_TRUE(vector.ok());
  EXPECT_TRUE(back.in_process());
}

// An embedder served by a scripted worker whose answer to request n is the
// vector (n, 1): every vector says how many calls reached the worker.
Embedder counting_embedder(const std::filesystem::path& dir, std::string_view name, std::string_view model_id,
                           uint16_t width) {
  const std::string hello = R"({"model_id":")" + std::string(model_id) + R"(","dim":)" + std::to_string(width) +
                            R"(,"max_document_tokens":512,"prompt_budget_tokens":null,"version":"2.1.2","protocol":1})";
  // The script never reads its input: it prints the hello and then all replies in advance, and
  // these wait in the pipe until the client asks.
  std::string body = "printf '" + test::printf_bytes(test::frame_bytes(5, hello)) + "'\n";
  // The ids must match the client's request numbers, which start at 1. Only 80 calls can be
  // answered, and the longest run below makes 67.
  for (int id = 1; id <= 80; ++id) {
    std::vector<float> vector(width, 1.0f);
    vector[0] = static_cast<float>(id);
    // A reply is a line of JSON followed by the vector as raw floats, four bytes each in the
    // machine's own byte order.
    std::string payload(vector.size() * 4, '\0');
    std::memcpy(payload.data(), vector.data(), payload.size());
    const std::string reply = R"({"id":)" + std::to_string(id) + R"(,"reply":"Vector"})" + "\n" + payload;
    body += "printf '" + test::printf_bytes(test::frame_bytes(2, reply)) + "'\n";
  }
  // Keeps the process and its output open after the last reply, so that the worker doesn't look as
  // if it had ended.
  body += "exec sleep 600\n";
  auto worker = ModelWorker::start(std::string(name), WorkerCommand{test::write_script(dir, name, body), {}, std::chrono::seconds(10)});
  if (!worker.ok()) ADD_FAILURE() << worker.error().message;
  auto embedder = embedder_via_worker(*worker);
  if (!embedder.ok()) ADD_FAILURE() << embedder.error();
  return Embedder(std::move(embedder).value());
}

// How many calls had reached the embedder's worker when this vector came.
int call_number(const Result<std::vector<float>, EngineError>& vector) {
  if (!vector.ok()) {
    ADD_FAILURE() << vector.error().to_string();
    // No reply has this number, so the caller's comparison fails as well.
    return -1;
  }
  // Dividing by the second component gives n back even if the vector was scaled to unit length,
  // since scaling leaves the ratio alone. Rounding removes the float error.
  return static_cast<int>(std::lround((*vector)[0] / (*vector)[1]));
}

TEST(EmbedPipeline, QueryCacheSparesTheEmbedderItsRepeatedCalls) {
  const auto dir = test::make_temp_dir("query-cache");
  const Embedder embedder = counting_embedder(dir, "same", "00112233445566778899aabbccddeeff", 2);
  clear_query_cache_for_testing();

  EXPECT_EQ(call_number(embed_query_cached(true, embedder, "query 1")), 1);
  EXPECT_EQ(call_number(embed_query_cached(true, embedder, "query 1")), 1) << "a hit calls nothing";
  // Each new query reaches the worker once, so query i gets answer i.
  for (int i = 2; i <= 64; ++i) EXPECT_EQ(call_number(embed_query_cached(true, embedder, "query " + std::to_string(i))), i);
  // 64 distinct queries are all kept.
  EXPECT_EQ(call_number(embed_query_cached(true, embedder, "query 2")), 2);
  EXPECT_EQ(call_number(embed_query_cached(true, embedder, "query 64")), 64);
  // The 65th evicts the least recently used (query 1; query 2 was used again).
  EXPECT_EQ(call_number(embed_query_cached(true, embedder, "query 65")), 65);
  EXPECT_EQ(call_number(embed_query_cached(true, embedder, "query 2")), 2);
  // Query 1 had been evicted, so it is embedded again. Query 65 took call 65, which makes this
  // call 66.
  EXPECT_EQ(call_number(embed_query_cached(true, embedder, "query 1")), 66);
  EXPECT_EQ(call_number(embed_query_cached(false, embedder, "query 2")), 67) << "the cache switched off calls through";

  // Another model, or the same model at another width, is never served the
  // first one's vector.
  const Embedder other_model = counting_embedder(dir, "other-model", "ffeeddccbbaa99887766554433221100", 2);
  EXPECT_EQ(call_number(embed_query_cached(true, other_model, "query 2")), 1);
  // The id is the first model's and only the width differs, so the width has to be part of what
  // the cache compares.
  const Embedder other_width = counting_embedder(dir, "other-width", "00112233445566778899aabbccddeeff", 3);
  auto wide = embed_query_cached(true, other_width, "query 2");
  EXPECT_EQ(call_number(wide), 1);
  EXPECT_EQ(wide->size(), 3u);
  // Still answer 2: neither the uncached call 67 nor the other two embedders replaced this entry.
  EXPECT_EQ(call_number(embed_query_cached(true, embedder, "query 2")), 2);
  // Leaves none of the scripted vectors behind for later tests in the process.
  clear_query_cache_for_testing();
}

}  // namespace
}  // namespace tq::models
