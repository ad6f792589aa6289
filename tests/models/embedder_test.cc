// The in-process embedder on the tiny nomic-bert model, and the same model
// through the worker program: prefixes, the 2048-token window, worker
// threads and their loss, and identical vectors in both forms.
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "common/scoped_env.h"
#include "common/vector_difference.h"
#include "base/settings.h"
#include "models/llama_embedder.h"
#include "models/model_settings.h"
#include "models/worker_models.h"
#include "models_test_support.h"

namespace tq::models {
namespace {

using namespace std::chrono_literals;
using tq::testing::LogCapture;

// Uses EXPECT_TRUE because an ASSERT macro may only stand in a function that returns void. The
// embedder is moved out of the result, so the caller owns it.
LlamaEmbedder load_embedder() {
  auto embedder = LlamaEmbedder::load(test::tiny_model("tiny-embed.gguf"));
  EXPECT_TRUE(embedder.ok()) << (embedder.ok() ? "" : embedder.error().to_string());
  return std::move(embedder).value();
}

using test::hellos;

using tq::testing::relative_difference;

// The worker program (or a script standing in front of it) serving the tiny
// embedder.
WorkerCommand tiny_embedder_command(const std::filesystem::path& program = test::worker_program()) {
  // The arguments stay the same whatever the program is, so a script standing in front of the
  // worker must pass its own "$@" on for the model to be served.
  return WorkerCommand{program, {"--kind", "embedder", "--model", test::tiny_model("tiny-embed.gguf")}};
}

TEST(InProcessEmbedder, LoadsWithItsIdentityAndThreeWorkers) {
  const LlamaEmbedder embedder = load_embedder();
  EXPECT_EQ(embedder.dim(), 64);
  EXPECT_EQ(embedder.max_document_tokens(), 2048u);
  EXPECT_TRUE(embedder.has_query_worker() && embedder.has_document_worker() && embedder.has_save_worker());
  // The identity is checked against a digest taken from the file here, not against a constant, so
  // regenerating the tiny model does not break the test.
  auto digest = model_file_sha256(test::tiny_model("tiny-embed.gguf"));
  ASSERT_TRUE(digest.ok());
  // The three-iterator std::equal compares as many bytes as model_id() holds, so the digest must
  // be at least that long.
  EXPECT_TRUE(std::equal(embedder.model_id().begin(), embedder.model_id().end(), digest->begin()));
}

TEST(InProcessEmbedder, TheWindowCountsThePrefixAndTheSpecialTokens) {
  const LlamaEmbedder embedder = load_embedder();
  // An empty text still carries the prefix and the special tokens, so its count is exactly what is
  // taken from the window before any text of the caller's.
  auto empty = embedder.count_document_tokens("");
  ASSERT_TRUE(empty.ok());
  const uint32_t overhead = *empty;  // [CLS] search _ document : [SEP]
  EXPECT_EQ(overhead, 6u);
  // Each hello costs one token: 2048 - 6 = 2042 of them fill the window exactly and must pass,
  // while 2043 make 2049 and must fail. Both sides of the limit are tested, so an off-by-one in
  // either direction shows.
  auto fits = embedder.embed_document(hellos(2048 - overhead));
  ASSERT_TRUE(fits.ok()) << fits.error().to_string();
  auto over = embedder.embed_document(hellos(2048 - overhead + 1));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().to_string(),
            "embedding failed: text is 2049 tokens after prefixing, which exceeds this embedder's context window of "
            "2048; the caller must chunk before calling remember/recall");
}

TEST(InProcessEmbedder, PrefixesSeparateQueriesFromDocumentsAndNulsAreIgnored) {
  const LlamaEmbedder embedder = load_embedder();
  auto query = embedder.embed_query("the cat sat");
  auto document = embedder.embed_document("the cat sat");
  auto interactive = embedder.embed_document_interactive("the cat sat");
  // The length 12 is given because a std::string built from a bare literal would end at the NUL,
  // after "the cat". Dropping the NUL leaves "the cat sat", the text of the other calls, so the
  // vectors can be compared exactly.
  auto with_nul = embedder.embed_document(std::string("the cat\0 sat", 12));
  ASSERT_TRUE(query.ok() && document.ok() && interactive.ok() && with_nul.ok());
  EXPECT_NE(*query, *document);
  EXPECT_EQ(*document, *interactive);
  EXPECT_EQ(*document, *with_nul);
  auto batch = embedder.embed_documents({"one", "two", "three"});
  ASSERT_TRUE(batch.ok());
  EXPECT_EQ(batch->size(), 3u);
  // A list goes through the packed decode, whose rounding differs a little from a single one,
  // hence a tolerance here where the comparisons above demand equality.
  EXPECT_LT(relative_difference((*batch)[0], *embedder.embed_document("one")), 1e-3);
}

// Texts that fill more than one decode in each way: more texts than a
// decode carries, and long ones whose tokens do not fit a window together.
std::vector<std::string> texts_over_several_decodes() {
  std::vector<std::string> texts;
  static const char* kWords[] = {"kettle", "invoice", "garden", "train", "violin", "harbour", "lantern",
                                  "meadow", "copper", "glacier", "pepper", "tunnel", "orchid", "saddle"};
  constexpr size_t kCount = sizeof kWords / sizeof *kWords;
  // Neighbours share no word, so each text's vector is far from the next one's.
  for (size_t i = 0; i < kEmbedSequencesPerDecode + 6; ++i) {
    // For i = 0 this gives "kettle invoice train 0". The word pattern comes round again after 14
    // texts, so i = 14 gives "kettle invoice train 14" and only the closing number keeps the two
    // texts distinct.
    texts.push_back(std::string(kWords[(2 * i) % kCount]) + " " + kWords[(2 * i + 1) % kCount] + " " +
                    kWords[(5 * i + 3) % kCount] + " " + std::to_string(i));
  }
  // With 6 tokens of overhead each, the two long texts take 1506 and 906 tokens, 2412 together
  // against a window of 2048. They are put next to each other so that the packing has to split
  // between them.
  texts.insert(texts.begin() + 5, hellos(1500));
  texts.insert(texts.begin() + 6, hellos(900));
  // The empty text is the shortest possible sequence, 6 tokens of prefix and special tokens, and
  // must still get a vector and keep its place in the list.
  texts.push_back("");
  texts.push_back(std::string("nul\0inside", 10));
  // 2040 hellos and the overhead make 2046 tokens. The 2 left over cannot hold even an empty text,
  // so this one cannot share a window.
  texts.push_back(hellos(2040));
  return texts;
}

// Many texts packed into few decodes get the vector each gets alone, in the
// caller's order: on the worker threads, on fresh contexts, and on a fresh
// context after the document thread has ended.
TEST(InProcessEmbedder, PackedDocumentsGetTheVectorsOfOneAtATime) {
  const std::vector<std::string> texts = texts_over_several_decodes();
  struct Case {
    const char* name;
    std::optional<std::string> worker_switch;
    bool end_document_thread;
  };
  const Case cases[] = {{"worker threads", std::nullopt, false},
                        {"fresh contexts", "0", false},
                        {"document thread gone", std::nullopt, true}};
  // The reference vectors are computed once, one text per call, and serve all the cases. The inner
  // block destroys that embedder before the cases load their own.
  std::vector<std::vector<float>> alone;
  {
    const LlamaEmbedder embedder = load_embedder();
    for (const std::string& text : texts) {
      auto vector = embedder.embed_document(text);
      ASSERT_TRUE(vector.ok()) << vector.error().to_string();
      alone.push_back(*vector);
    }
  }
  // The two hellos texts at indexes 5 and 6 differ only in length, so their vectors may lie close
  // together. That pair is left out of the check against the neighbour; rfind with position 0 is a
  // test for the prefix.
  auto is_hellos = [](const std::string& text) { return text.rfind("hello", 0) == 0; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The optional lets the embedder be built inside the block below and outlive it, so the
    // environment variable is set back before anything is embedded.
    std::optional<LlamaEmbedder> embedder;
    {
      // The switch matters only while the embedder loads: whether it has worker threads is settled
      // then, and later calls do not need the variable.
      tq::testing::ScopedEnv workers("TAVELQUORN_EMBED_WORKER", c.worker_switch);
      embedder.emplace(load_embedder());
    }
    // Ending the thread after the load leaves an embedder that was given a document worker but can
    // no longer use it, unlike the "0" case, which never had one.
    if (c.end_document_thread) embedder->end_worker_thread_for_testing("doc");
    // Both lists are embedded before the first one is checked, as the braces evaluate both calls
    // up front. The interactive form must keep the same order and vectors as the plain one.
    for (auto packed : {embedder->embed_documents(texts), embedder->embed_documents_interactive(texts)}) {
      ASSERT_TRUE(packed.ok()) << packed.error().to_string();
      ASSERT_EQ(packed->size(), texts.size());
      for (size_t i = 0; i < texts.size(); ++i) {
        // The two thresholds work together: the right vector is within 1e-3, a neighbour's is
        // farther than 1e-2. Rounding in the packed decode stays below the first and a swapped
        // vector lands above the second.
        EXPECT_LT(relative_difference((*packed)[i], alone[i]), 1e-3) << i;
        // A vector handed to the wrong text shows.
        if (i > 0 && !(is_hellos(texts[i]) && is_hellos(texts[i - 1]))) {
          EXPECT_GT(relative_difference((*packed)[i], alone[i - 1]), 1e-2) << i;
        }
      }
    }
  }
}

// A save's pieces and its duplicate check's query in one decode get the
// vectors their own calls give, documents with the document prefix and the
// query with the query prefix, in order: on the save thread, on a fresh
// context, and on a fresh context after the save thread has ended.
TEST(InProcessEmbedder, SaveWithQueryGetsTheVectorsOfTheSingleCalls) {
  struct Case {
    const char* name;
    std::vector<std::string> documents;
    std::string query;
    // The value given to TAVELQUORN_EMBED_WORKER during the load; "0" turns the worker threads
    // off.
    std::optional<std::string> worker_switch;
    bool end_save_thread;
  };
  const std::string text = "the kettle is on the second shelf";
  const std::vector<std::string> pieces = {"the garden gate is green", "the violin lives in the attic",
                                           "copper pans hang by the window"};
  // The first case embeds the same text as document and as query, so only the prefix can tell the
  // two vectors apart. The last has no documents and must give back just the query's vector.
  const Case cases[] = {
      {"one piece, its own text as the query", {text}, text, std::nullopt, false},
      {"three pieces, a query of its own", pieces, "where are the copper pans", std::nullopt, false},
      {"fresh contexts", pieces, pieces.front(), "0", false},
      {"save thread gone", {text}, text, std::nullopt, true},
      {"no pieces", {}, text, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<LlamaEmbedder> embedder;
    {
      tq::testing::ScopedEnv workers("TAVELQUORN_EMBED_WORKER", c.worker_switch);
      embedder.emplace(load_embedder());
    }
    std::vector<std::vector<float>> alone;
    // The references come from single calls made while the save thread still runs, so they must be
    // taken before it is ended below.
    for (const std::string& document : c.documents) alone.push_back(*embedder->embed_document_interactive(document));
    const std::vector<float> query_alone = *embedder->embed_query(c.query);
    if (c.end_save_thread) embedder->end_worker_thread_for_testing("save");
    // The views borrow the strings of c.documents, which outlive the call.
    const std::vector<std::string_view> documents(c.documents.begin(), c.documents.end());
    auto both = embedder->embed_save_with_query(documents, c.query);
    ASSERT_TRUE(both.ok()) << both.error().to_string();
    // One vector for each document and then the query's, so the query is always at back(), even
    // with no documents.
    ASSERT_EQ(both->size(), c.documents.size() + 1);
    for (size_t i = 0; i < c.documents.size(); ++i) {
      EXPECT_LT(relative_difference((*both)[i], alone[i]), 1e-3) << i;
      // Comparing with the piece before it catches documents handed back in the wrong order, which
      // the check for closeness alone would not tell apart if two pieces had similar vectors.
      if (i > 0) {
        EXPECT_GT(relative_difference((*both)[i], alone[i - 1]), 1e-2) << i;
      }
    }
    EXPECT_LT(relative_difference(both->back(), query_alone), 1e-3);
    // The query's prefix shows: its vector is not its text's document vector.
    EXPECT_GT(relative_difference(both->back(), *embedder->embed_document(c.query)), 1e-2);
  }
}

// Waits for what the product reports, with a deadline no loaded machine
// reaches.
bool wait_until(const std::function<bool()>& done) {
  // The steady clock is not moved by changes to the system time, so the deadline cannot come early
  // or late.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!done()) {
    // The condition is tested before the deadline, so it is looked at at least once. Giving up
    // returns false, and the caller's assertion fails instead of the test hanging.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Saves that come at the same time from many threads share the save
// thread's decodes, as many as their tokens fill, and each gets the vectors
// its own calls give:
// its pieces' and then its query's. A save thread that ends holding them
// leaves each caller to a fresh context; none waits for ever.
TEST(InProcessEmbedder, SavesWaitingTogetherShareTheSaveThreadsDecode) {
  constexpr size_t kSaves = 16;
  struct Save {
    std::vector<std::string> pieces;
    std::string query;
  };
  std::vector<Save> saves(kSaves);
  // Three texts for each save is an upper bound. The saves take 0, 1 or 2 pieces in turn, 15 in
  // all, and 16 queries, so 31 of the 48 texts are used.
  const std::vector<std::string> texts = test::distinct_texts(kSaves * 3);
  size_t next_text = 0;
  for (size_t s = 0; s < kSaves; ++s) {
    for (size_t i = 0; i < s % 3; ++i) saves[s].pieces.push_back(texts[next_text++]);
    saves[s].query = texts[next_text++];
  }
  struct Case {
    const char* name;
    // The index of the save before which the thread is told to end: with 8, saves 0 to 7 are
    // queued ahead of the end and 8 to 15 behind it. Unset means the thread is never ended.
    std::optional<size_t> end_after;
  };
  const Case cases[] = {{"all on the save thread", std::nullopt}, {"the save thread ends holding them", 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case loads its own embedder, since a save thread that has ended would spoil the next
    // case.
    const LlamaEmbedder embedder = load_embedder();
    std::vector<std::vector<std::vector<float>>> alone(kSaves);
    for (size_t s = 0; s < kSaves; ++s) {
      for (const std::string& piece : saves[s].pieces) alone[s].push_back(*embedder.embed_document_interactive(piece));
      alone[s].push_back(*embedder.embed_query(saves[s].query));
    }
    const std::shared_ptr<const EmbedWorkerCounts> counts = embedder.worker_counts("save");
    ASSERT_NE(counts, nullptr);
    // The counters are read after the reference calls above, so that any decodes those caused on
    // the save thread are not counted as the saves' own.
    const uint64_t decodes_before = counts->decodes.load();
    const uint64_t decoded_before = counts->jobs_decoded.load();
    uint64_t sent = counts->jobs_sent.load();
    std::promise<void> release;
    // The held thread takes nothing from its queue until the promise is set, so the saves pile up
    // behind it. The hold is itself a sent job and is counted in sent.
    embedder.hold_worker_for_testing("save", release.get_future().share());
    ++sent;
    // Each thread writes only its own element and the vector is never resized, so no lock is
    // needed; the joins below make the results visible here.
    std::vector<std::optional<Result<Vectors, EngineError>>> results(kSaves);
    std::vector<std::thread> threads;
    for (size_t s = 0; s < kSaves; ++s) {
      // An unset optional equals no index, so the first case never enters this branch.
      if (c.end_after == s) {
        // Ending runs on a thread of its own, so that a call that waits for the held save thread
        // cannot stop this loop from sending the remaining saves.
        threads.emplace_back([&] { embedder.end_worker_thread_for_testing("save"); });
        ++sent;
        // The end must be in the queue before save 8 is sent, or it would not be certain which
        // saves stand ahead of it.
        ASSERT_TRUE(wait_until([&] { return counts->jobs_sent.load() == sent; }));
      }
      // s is captured by value because the loop goes on changing it while the thread runs; the
      // rest is captured by reference and outlives the joins.
      threads.emplace_back([&, s] {
        const std::vector<std::string_view> pieces(saves[s].pieces.begin(), saves[s].pieces.end());
        results[s].emplace(embedder.embed_save_with_query(pieces, saves[s].query));
      });
      ++sent;
      // With the thread to end among them, each is sent in its turn.
      if (c.end_after) {
        ASSERT_TRUE(wait_until([&] { return counts->jobs_sent.load() == sent; }));
      }
    }
    // Everything must be queued before the release: 17 jobs in the first case, the hold and 16
    // saves, and 18 in the second. Released earlier, the thread could decode the first saves alone
    // and the bounds on the number of decodes would not hold.
    ASSERT_TRUE(wait_until([&] { return counts->jobs_sent.load() == sent; }));
    release.set_value();
    for (std::thread& thread : threads) thread.join();
    for (size_t s = 0; s < kSaves; ++s) {
      SCOPED_TRACE("save " + std::to_string(s));
      ASSERT_TRUE(results[s].has_value());
      ASSERT_TRUE(results[s]->ok()) << results[s]->error().to_string();
      const Vectors& vectors = results[s]->value();
      ASSERT_EQ(vectors.size(), alone[s].size());
      for (size_t i = 0; i < vectors.size(); ++i) {
        EXPECT_LT(relative_difference(vectors[i], alone[s][i]), 1e-3) << i;
        // Another save's query vector shows.
        EXPECT_GT(relative_difference(vectors[i], alone[(s + 1) % kSaves].back()), 1e-2) << i;
      }
    }
    // The counts are checked only when the thread lives, since saves left to fresh contexts are
    // not decoded by it.
    if (!c.end_after) {
      // The thread fills each pack in the saves' order of arrival, so two
      // packs in a row hold more than one pack's tokens: fewer decodes than
      // saves, at most twice the fewest their tokens fit in.
      size_t tokens = 0;
      for (const Save& save : saves) {
        for (const std::string& piece : save.pieces)
          tokens += *embedder.count_tokens_with_prefix(embedder.prefixes().document, piece);
        tokens += *embedder.count_tokens_with_prefix(embedder.prefixes().query, save.query);
      }
      // Division rounded up: one token more than a full decode already needs two.
      const uint64_t fewest = (tokens + kEmbedTokensPerDecode - 1) / kEmbedTokensPerDecode;
      const uint64_t decodes = counts->decodes.load() - decodes_before;
      // Exactly the 16 saves count as decoded; the job that held the thread does not.
      EXPECT_EQ(counts->jobs_decoded.load() - decoded_before, kSaves);
      EXPECT_GE(decodes, fewest);
      EXPECT_LE(decodes, 2 * fewest);
      // Decoding each save by itself would take at least 16, so anything below that proves that
      // some were shared.
      EXPECT_LT(decodes, kSaves);
    }
  }
}

// A text too long for the window fails the whole list with the window's
// error, wherever it stands.
TEST(InProcessEmbedder, ATextOverTheWindowFailsTheList) {
  const LlamaEmbedder embedder = load_embedder();
  std::vector<std::string> texts = texts_over_several_decodes();
  // The long text goes in the middle, behind texts that would embed without error, so its failure
  // must discard the whole list. The list must hold at least 40 texts for this position to exist.
  texts.insert(texts.begin() + 40, hellos(2043));
  auto packed = embedder.embed_documents(texts);
  ASSERT_FALSE(packed.ok());
  EXPECT_EQ(packed.error().to_string(),
            "embedding failed: text is 2049 tokens after prefixing, which exceeds this embedder's context window of "
            "2048; the caller must chunk before calling remember/recall");
  // An empty list is a success with no vectors, not an error.
  auto none = embedder.embed_documents({});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(PackSequences, PacksInOrderWithinBothLimits) {
  auto of_lengths = [](std::vector<size_t> lengths) {
    std::vector<std::vector<llama_token>> sequences;
    // The token value does not matter to the packing, only how many there are.
    for (size_t n : lengths) sequences.emplace_back(n, 1);
    return sequences;
  };
  auto ranges = [](const std::vector<SequenceRange>& packs) {
    std::vector<std::pair<size_t, size_t>> out;
    for (const SequenceRange& r : packs) out.emplace_back(r.first, r.end);
    return out;
  };
  using Ranges = std::vector<std::pair<size_t, size_t>>;
  // At most 10 tokens and 3 sequences a pack.
  const struct {
    std::vector<size_t> lengths;
    // Each pair is first and one past the last. In {4, 4, 2, 1} the first three reach 10 tokens
    // and 3 sequences exactly, so the 1 starts a new pack. In {12, 3, 9, 1} the 12 is over the
    // limit but still gets a pack of its own; 3 + 9 is too much, and 9 + 1 fits exactly.
    Ranges expected;
  } cases[] = {
      {{}, {}},
      {{4, 4, 2, 1}, {{0, 3}, {3, 4}}},
      {{1, 1, 1, 1, 1, 1, 1}, {{0, 3}, {3, 6}, {6, 7}}},
      {{12, 3, 9, 1}, {{0, 1}, {1, 2}, {2, 4}}},
      {{10, 10}, {{0, 1}, {1, 2}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ranges(pack_sequences(of_lengths(c.lengths), 10, 3)), c.expected);
}

TEST(InProcessEmbedder, WorkerSwitchIsOffOnlyForATrimmedZero) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  // The value is compared as text after trimming, not read as a number or a boolean, so "00",
  // "false" and the empty string all leave the workers on.
  const Case cases[] = {{std::nullopt, true}, {" 0 ", false}, {"0", false}, {"00", true}, {"false", true}, {"", true}};
  for (const Case& c : cases) EXPECT_EQ(embed_worker_threads_enabled(c.value), c.on) << c.value.value_or("<unset>");

  ::setenv("TAVELQUORN_EMBED_WORKER", " 0 ", 1);
  // The padded " 0 " shows that the load itself goes by the same trimming rule. The variable is
  // removed before the second embedder loads, so the two differ only in their workers.
  const LlamaEmbedder without = load_embedder();
  ::unsetenv("TAVELQUORN_EMBED_WORKER");
  EXPECT_FALSE(without.has_query_worker() || without.has_document_worker() || without.has_save_worker());
  const LlamaEmbedder with = load_embedder();
  LogCapture log;
  // Fresh contexts give the vectors the worker threads give.
  EXPECT_EQ(*without.embed_query("where is the cat"), *with.embed_query("where is the cat"));
  // Workers switched off on purpose are not lost workers, so using a fresh context must not log
  // the warning.
  EXPECT_EQ(log.count_containing("embed worker is gone"), 0u);
}

TEST(InProcessEmbedder, ADeadWorkerCostsOneFreshContextAndIsNeverTriedAgain) {
  LlamaEmbedder embedder = load_embedder();
  const std::vector<float> before = *embedder.embed_query("cats");
  LogCapture log;
  embedder.end_worker_thread_for_testing("query");
  auto after = embedder.embed_query("cats");
  ASSERT_TRUE(after.ok());
  // Exact equality holds because a fresh context runs the same single-text decode as the worker
  // thread did.
  EXPECT_EQ(*after, before);
  EXPECT_TRUE(embedder.embed_query("dogs").ok());
  // The line is written once per process, so it is either here or was
  // written by an earlier test of this process.
  EXPECT_LE(log.count_containing("[tavelquorn] embedder: embed worker is gone; using a fresh context"), 1u);

  // Missing workers: interactive saves fall back to the document thread;
  // documents never borrow the save thread.
  embedder.drop_worker_for_testing("save");
  EXPECT_EQ(*embedder.embed_document_interactive("x"), *embedder.embed_document("x"));
  embedder.drop_worker_for_testing("doc");
  // With both the save and the document worker dropped, a document must still be embedded.
  EXPECT_TRUE(embedder.embed_document("x").ok());
}

TEST(InProcessEmbedder, MissingOrBrokenFilesFailTheLoad) {
  auto missing = LlamaEmbedder::load("/nonexistent/model.gguf");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "embedding failed: No such file or directory (os error 2)");
  const auto dir = test::make_temp_dir("badmodel");
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // load reads the file.
  std::ofstream(dir / "junk.gguf") << "not a model";
  auto junk = LlamaEmbedder::load(dir / "junk.gguf");
  ASSERT_FALSE(junk.ok());
  // Only the start of the message is compared; what follows the colon is the reason given for the
  // refusal and may vary.
  EXPECT_EQ(junk.error().to_string().rfind("embedding failed: failed to load model " + (dir / "junk.gguf").string() + ": ", 0), 0u);
}

TEST(EmbedderThroughTheWorker, GivesTheVectorsOfTheInProcessEmbedder) {
  auto worker = ModelWorker::start("embedder", tiny_embedder_command());
  ASSERT_TRUE(worker.ok()) << worker.error().message;
  auto via_worker = embedder_via_worker(*worker);
  ASSERT_TRUE(via_worker.ok()) << via_worker.error();
  // Both forms are wrapped in the same Embedder type, so the checks below make the same calls on
  // each.
  const Embedder isolated(*via_worker);
  const Embedder local(load_embedder());
  EXPECT_EQ(isolated.model_id(), local.model_id());
  EXPECT_EQ(isolated.dim(), local.dim());
  EXPECT_EQ(isolated.max_document_tokens(), local.max_document_tokens());

  // The NUL, the empty text and the long one test that lengths and bytes survive the trip to the
  // worker process and back.
  const std::vector<std::string> batch = {"The cat sat on the mat.", "Invoices are due on the first.",
                                          std::string("nul\0inside", 10), "", hellos(500)};
  auto remote_vectors = isolated.embed_documents(batch);
  auto local_vectors = local.embed_documents(batch);
  ASSERT_TRUE(remote_vectors.ok() && local_vectors.ok());
  ASSERT_EQ(remote_vectors->size(), batch.size());
  ASSERT_EQ(local_vectors->size(), batch.size());
  // Both forms run the same decode, one text at a time and for the packed
  // list alike; the packed decode rounds differently from the single one.
  for (size_t i = 0; i < batch.size(); ++i) {
    const std::vector<float> alone = *local.embed_document(batch[i]);
    // Equality, not closeness: the floats must cross the process boundary without losing a bit.
    EXPECT_EQ(*isolated.embed_document(batch[i]), alone) << i;
    EXPECT_EQ((*remote_vectors)[i], (*local_vectors)[i]) << i;
    EXPECT_LT(relative_difference((*remote_vectors)[i], alone), 1e-3) << i;
  }
  EXPECT_EQ(*isolated.embed_query("where did the cat sit?"), *local.embed_query("where did the cat sit?"));
  EXPECT_EQ(*isolated.count_document_tokens("hello world"), *local.count_document_tokens("hello world"));
  // 2100 hellos and 6 tokens of overhead make the 2106 in the message. "embedding failed" stands
  // there twice because the worker's complete message is carried inside the caller's own error.
  auto too_long = isolated.embed_document(hellos(2100));
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().to_string(),
            "embedding failed: embedding failed: text is 2106 tokens after prefixing, which exceeds this embedder's "
            "context window of 2048; the caller must chunk before calling remember/recall");
}

TEST(EmbedderThroughTheWorker, ListsSplitUnderTheFrameBudgetKeepTheirOrder) {
  auto worker = ModelWorker::start("embedder", tiny_embedder_command());
  ASSERT_TRUE(worker.ok()) << worker.error().message;
  auto embedder = embedder_via_worker(*worker);
  ASSERT_TRUE(embedder.ok()) << embedder.error();
  std::vector<std::string> texts;
  // The number makes each text distinct, and 0 to 6 hellos vary the length, so that runs cut by
  // size do not all hold the same number of texts.
  for (size_t i = 0; i < 40; ++i) texts.push_back("note " + std::to_string(i) + " " + hellos(i % 7));
  std::vector<std::vector<float>> alone;
  for (const std::string& text : texts) alone.push_back(*embedder->embed_document(text));
  struct Case {
    const char* name;
    size_t budget;
  };
  // A budget of 1 is smaller than any of the texts, so a text over the budget must still be sent,
  // in a run of its own, instead of failing.
  const Case cases[] = {
      {"the frame limit (two runs of the count cap)", kMaxFrameBody},
      {"a few texts a run", 1200},
      {"one text a run", 1},
  };
  for (const Case& c : cases) {
    embedder->set_frame_budget_for_testing(c.budget);
    auto vectors = embedder->embed_documents(texts);
    ASSERT_TRUE(vectors.ok()) << c.name << ": " << vectors.error().to_string();
    ASSERT_EQ(vectors->size(), texts.size()) << c.name;
    for (size_t i = 0; i < texts.size(); ++i) {
      EXPECT_LT(relative_difference((*vectors)[i], alone[i]), 1e-3) << c.name << " " << i;
    }
  }
  // All three budgets used the same worker, and none of the splits made it crash.
  EXPECT_EQ((*worker)->crash_count(), 0u);
}

TEST(EmbedderThroughTheWorker, AWorkerDyingMidListFailsAsASingleRequestDoes) {
  const auto dir = test::make_temp_dir("dying");
  struct Case {
    const char* name;
    // Both forms return a size only to share one signature: the single one its vector's length,
    // the list its number of vectors. The test looks at the error alone.
    std::function<Result<size_t, EngineError>(const DaemonEmbedder&)> embed;
  };
  const Case cases[] = {
      {"single", [](const DaemonEmbedder& e) -> Result<size_t, EngineError> {
         TQ_ASSIGN_OR_RETURN(std::vector<float> v, e.embed_document("a"));
         return v.size();
       }},
      {"list", [](const DaemonEmbedder& e) -> Result<size_t, EngineError> {
         TQ_ASSIGN_OR_RETURN(Vectors v, e.embed_documents({"a", "b", "c"}));
         return v.size();
       }},
  };
  std::vector<std::string> errors;
  for (const Case& c : cases) {
    // The real worker, whose input ends as soon as a request begins: it
    // exits with the request unanswered, on every start.
    const auto script = test::write_script(
        dir, std::string("dies_") + c.name,
        "exec '" + test::worker_program().string() + "' \"$@\" < <(head -c 1 >/dev/null)");
    // In the script, head takes one byte of the request and ends, which closes the worker's input;
    // "$@" hands the worker the arguments given here.
    auto worker = ModelWorker::start("embedder", tiny_embedder_command(script));
    ASSERT_TRUE(worker.ok()) << worker.error().message;
    auto embedder = embedder_via_worker(*worker);
    ASSERT_TRUE(embedder.ok());
    auto answer = c.embed(*embedder);
    ASSERT_FALSE(answer.ok()) << c.name;
    errors.push_back(answer.error().to_string());
    // Two crashes for one call: the request is tried on the first worker and once more on a
    // restarted one, then given up.
    EXPECT_EQ((*worker)->crash_count(), 2u) << c.name;
  }
  EXPECT_EQ(errors[0], errors[1]);
}

TEST(EmbedderThroughTheWorker, QueryWorkerMustServeTheSameModel) {
  const WorkerCommand embed = tiny_embedder_command();
  auto document = ModelWorker::start("embedder", embed);
  ASSERT_TRUE(document.ok());
  auto embedder = embedder_via_worker(*document);
  ASSERT_TRUE(embedder.ok());
  // The reranker is started under the name the query worker would have, so only what it reports
  // about its model can give it away.
  auto reranker = ModelWorker::start(
      "embedder_query",
      WorkerCommand{test::worker_program(), {"--kind", "reranker", "--model", test::tiny_model("tiny-rerank.gguf")}});
  ASSERT_TRUE(reranker.ok());
  auto refused = attach_query_worker(*embedder, *reranker);
  ASSERT_FALSE(refused.ok());
  // The reranker reports an empty model id and dimension 0, hence the two spaces after "model".
  EXPECT_EQ(refused.error(), "the query worker reports model  dim 0, the document worker " +
                                 model_id_hex(embedder->model_id()) + " dim 64");
  // A refused worker must not stay attached, or queries would go to a model whose vectors do not
  // match the documents'.
  EXPECT_EQ(embedder->query_worker(), nullptr);
  auto not_embedder = embedder_via_worker(*reranker);
  ASSERT_FALSE(not_embedder.ok());
  EXPECT_EQ(not_embedder.error(), "the embedder worker reported no model id");

  auto query = ModelWorker::start("embedder_query", embed);
  ASSERT_TRUE(query.ok());
  ASSERT_TRUE(attach_query_worker(*embedder, *query).ok());
  ASSERT_TRUE(embedder->embed_query("q").ok());
  ASSERT_TRUE(embedder->embed_document("d").ok());
  EXPECT_EQ((*query)->crash_count() + (*document)->crash_count(), 0u);
}

TEST(EmbedderThroughTheWorker, FallsBackInProcessForGoodAfterTwoFailedStarts) {
  const auto dir = test::make_temp_dir("fallback");
  // This file works as a switch: while it exists the wrapper becomes the worker through exec,
  // keeping its process id, and without it every start exits with 1.
  const auto allowed = dir / "allowed";
  std::ofstream(allowed) << "";
  const auto wrapper = test::write_script(
      dir, "wrapper", "[ -e '" + allowed.string() + "' ] || exit 1\nexec '" + test::worker_program().string() + "' \"$@\"");
  auto worker = ModelWorker::start("embedder", tiny_embedder_command(wrapper));
  ASSERT_TRUE(worker.ok()) << worker.error().message;
  (*worker)->set_cooldown_for_testing(200ms);
  auto embedder = embedder_via_worker(*worker);
  ASSERT_TRUE(embedder.ok());
  const std::string path = test::tiny_model("tiny-embed.gguf");
  embedder->set_fallback(std::make_shared<EmbedFallback>([path] { return LlamaEmbedder::load(path); }));
  // Taken from the live worker, to be compared later with the vector made in process.
  const std::vector<float> expected = *embedder->embed_query("cats");

  LogCapture log;
  // The file has to go before the kill; otherwise the worker could be started again in between and
  // no start would fail.
  std::filesystem::remove(allowed);
  ::kill(static_cast<pid_t>((*worker)->pid()), SIGKILL);
  auto first = embedder->embed_query("cats");
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().to_string(),
            "embedding failed: model worker unavailable; next: check daemon.stderr.log, or restart the daemon");
  // This call falls within the cooldown of 200 ms, so it fails without another start and the count
  // of failures stays at 1.
  auto cooling = embedder->embed_query("cats");
  ASSERT_FALSE(cooling.ok());
  EXPECT_EQ((*worker)->consecutive_connect_failures(), 1u);
  // 250 ms outlasts the cooldown, so the next call tries the second start. That fails too, and the
  // same call is then answered in process.
  std::this_thread::sleep_for(250ms);
  auto in_process = embedder->embed_query("cats");
  ASSERT_TRUE(in_process.ok()) << in_process.error().to_string();
  EXPECT_EQ(*in_process, expected);
  EXPECT_EQ(log.count_containing(
                "[tavelquorn] embedder worker could not be started twice in a row (embedding failed: model worker "
                "unavailable; next: check daemon.stderr.log, or restart the daemon); embedding in process from now on"),
            1u);
  // For good: the worker is not asked again, even once it could start.
  std::ofstream(allowed) << "";
  ASSERT_TRUE(embedder->embed_document("d").ok());
  // A process id of 0 means that no worker was started, although the wrapper would now let it.
  EXPECT_EQ((*worker)->pid(), 0u);
  EXPECT_EQ(log.count_containing("could not be started twice"), 1u);
}

}  // namespace
}  // namespace tq::models
