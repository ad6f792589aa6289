// The in-process embedder on the tiny nomic-bert model, and the same model
// through the worker program: prefixes, the 2048-token window, worker
// threads and their loss, and identical vectors in both forms.
#include <signal.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "base/settings.h"
#include "models/llama_embedder.h"
#include "models/model_settings.h"
#include "models/worker_models.h"
#include "models_test_support.h"

namespace tq::models {
namespace {

using namespace std::chrono_literals;
using tq::testing::LogCapture;

LlamaEmbedder load_embedder() {
  auto embedder = LlamaEmbedder::load(test::tiny_model("tiny-embed.gguf"));
  EXPECT_TRUE(embedder.ok()) << (embedder.ok() ? "" : embedder.error().to_string());
  return std::move(embedder).value();
}

// "hello " n times: one token each after the prefix's and the specials.
std::string hellos(size_t n) {
  std::string text;
  for (size_t i = 0; i < n; ++i) text += "hello ";
  return text;
}

TEST(InProcessEmbedder, LoadsWithItsIdentityAndThreeWorkers) {
  const LlamaEmbedder embedder = load_embedder();
  EXPECT_EQ(embedder.dim(), 64);
  EXPECT_EQ(embedder.max_document_tokens(), 2048u);
  EXPECT_TRUE(embedder.has_query_worker() && embedder.has_document_worker() && embedder.has_save_worker());
  auto digest = model_file_sha256(test::tiny_model("tiny-embed.gguf"));
  ASSERT_TRUE(digest.ok());
  EXPECT_TRUE(std::equal(embedder.model_id().begin(), embedder.model_id().end(), digest->begin()));
}

TEST(InProcessEmbedder, TheWindowCountsThePrefixAndTheSpecialTokens) {
  const LlamaEmbedder embedder = load_embedder();
  auto empty = embedder.count_document_tokens("");
  ASSERT_TRUE(empty.ok());
  const uint32_t overhead = *empty;  // [CLS] search _ document : [SEP]
  EXPECT_EQ(overhead, 6u);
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
  auto with_nul = embedder.embed_document(std::string("the cat\0 sat", 12));
  ASSERT_TRUE(query.ok() && document.ok() && interactive.ok() && with_nul.ok());
  EXPECT_NE(*query, *document);
  EXPECT_EQ(*document, *interactive);
  EXPECT_EQ(*document, *with_nul);
  auto batch = embedder.embed_documents({"one", "two", "three"});
  ASSERT_TRUE(batch.ok());
  EXPECT_EQ(batch->size(), 3u);
  EXPECT_EQ((*batch)[0], *embedder.embed_document("one"));
}

TEST(InProcessEmbedder, WorkerSwitchIsOffOnlyForATrimmedZero) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  const Case cases[] = {{std::nullopt, true}, {" 0 ", false}, {"0", false}, {"00", true}, {"false", true}, {"", true}};
  for (const Case& c : cases) EXPECT_EQ(embed_worker_threads_enabled(c.value), c.on) << c.value.value_or("<unset>");

  ::setenv("TAVELQUORN_EMBED_WORKER", " 0 ", 1);
  const LlamaEmbedder without = load_embedder();
  ::unsetenv("TAVELQUORN_EMBED_WORKER");
  EXPECT_FALSE(without.has_query_worker() || without.has_document_worker() || without.has_save_worker());
  const LlamaEmbedder with = load_embedder();
  LogCapture log;
  // Fresh contexts give the vectors the worker threads give.
  EXPECT_EQ(*without.embed_query("where is the cat"), *with.embed_query("where is the cat"));
  EXPECT_EQ(log.count_containing("embed worker is gone"), 0u);
}

TEST(InProcessEmbedder, ADeadWorkerCostsOneFreshContextAndIsNeverTriedAgain) {
  LlamaEmbedder embedder = load_embedder();
  const std::vector<float> before = *embedder.embed_query("cats");
  LogCapture log;
  embedder.end_worker_thread_for_testing("query");
  auto after = embedder.embed_query("cats");
  ASSERT_TRUE(after.ok());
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
  EXPECT_TRUE(embedder.embed_document("x").ok());
}

TEST(InProcessEmbedder, MissingOrBrokenFilesFailTheLoad) {
  auto missing = LlamaEmbedder::load("/nonexistent/model.gguf");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "embedding failed: No such file or directory (os error 2)");
  const auto dir = test::make_temp_dir("badmodel");
  std::ofstream(dir / "junk.gguf") << "not a model";
  auto junk = LlamaEmbedder::load(dir / "junk.gguf");
  ASSERT_FALSE(junk.ok());
  EXPECT_EQ(junk.error().to_string().rfind("embedding failed: failed to load model " + (dir / "junk.gguf").string() + ": ", 0), 0u);
}

TEST(EmbedderThroughTheWorker, GivesTheVectorsOfTheInProcessEmbedder) {
  auto worker = ModelWorker::start(
      "embedder", WorkerCommand{test::worker_program(), {"--kind", "embedder", "--model", test::tiny_model("tiny-embed.gguf")}});
  ASSERT_TRUE(worker.ok()) << worker.error().message;
  auto via_worker = embedder_via_worker(*worker);
  ASSERT_TRUE(via_worker.ok()) << via_worker.error();
  const Embedder isolated(*via_worker);
  const Embedder local(load_embedder());
  EXPECT_EQ(isolated.model_id(), local.model_id());
  EXPECT_EQ(isolated.dim(), local.dim());
  EXPECT_EQ(isolated.max_document_tokens(), local.max_document_tokens());

  const std::vector<std::string> batch = {"The cat sat on the mat.", "Invoices are due on the first.",
                                          std::string("nul\0inside", 10), "", hellos(500)};
  auto remote_vectors = isolated.embed_documents(batch);
  auto local_vectors = local.embed_documents(batch);
  ASSERT_TRUE(remote_vectors.ok() && local_vectors.ok());
  EXPECT_EQ(*remote_vectors, *local_vectors);
  EXPECT_EQ(*isolated.embed_query("where did the cat sit?"), *local.embed_query("where did the cat sit?"));
  EXPECT_EQ(*isolated.count_document_tokens("hello world"), *local.count_document_tokens("hello world"));
  auto too_long = isolated.embed_document(hellos(2100));
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().to_string(),
            "embedding failed: embedding failed: text is 2106 tokens after prefixing, which exceeds this embedder's "
            "context window of 2048; the caller must chunk before calling remember/recall");
}

TEST(EmbedderThroughTheWorker, QueryWorkerMustServeTheSameModel) {
  WorkerCommand embed{test::worker_program(), {"--kind", "embedder", "--model", test::tiny_model("tiny-embed.gguf")}};
  auto document = ModelWorker::start("embedder", embed);
  ASSERT_TRUE(document.ok());
  auto embedder = embedder_via_worker(*document);
  ASSERT_TRUE(embedder.ok());
  auto reranker = ModelWorker::start(
      "embedder_query",
      WorkerCommand{test::worker_program(), {"--kind", "reranker", "--model", test::tiny_model("tiny-rerank.gguf")}});
  ASSERT_TRUE(reranker.ok());
  auto refused = attach_query_worker(*embedder, *reranker);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "the query worker reports model  dim 0, the document worker " +
                                 model_id_hex(embedder->model_id()) + " dim 64");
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
  const auto allowed = dir / "allowed";
  std::ofstream(allowed) << "";
  const auto wrapper = test::write_script(
      dir, "wrapper", "[ -e '" + allowed.string() + "' ] || exit 1\nexec '" + test::worker_program().string() + "' \"$@\"");
  auto worker = ModelWorker::start("embedder", WorkerCommand{wrapper, {"--kind", "embedder", "--model", test::tiny_model("tiny-embed.gguf")}});
  ASSERT_TRUE(worker.ok()) << worker.error().message;
  (*worker)->set_cooldown_for_testing(200ms);
  auto embedder = embedder_via_worker(*worker);
  ASSERT_TRUE(embedder.ok());
  const std::string path = test::tiny_model("tiny-embed.gguf");
  embedder->set_fallback(std::make_shared<EmbedFallback>([path] { return LlamaEmbedder::load(path); }));
  const std::vector<float> expected = *embedder->embed_query("cats");

  LogCapture log;
  std::filesystem::remove(allowed);
  ::kill(static_cast<pid_t>((*worker)->pid()), SIGKILL);
  auto first = embedder->embed_query("cats");
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().to_string(),
            "embedding failed: model worker unavailable; next: check daemon.stderr.log, or restart the daemon");
  auto cooling = embedder->embed_query("cats");
  ASSERT_FALSE(cooling.ok());
  EXPECT_EQ((*worker)->consecutive_connect_failures(), 1u);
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
  EXPECT_EQ((*worker)->pid(), 0u);
  EXPECT_EQ(log.count_containing("could not be started twice"), 1u);
}

}  // namespace
}  // namespace tq::models
