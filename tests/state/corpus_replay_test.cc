// Replays the fuzz corpus of the state readers in the ordinary build, with
// every prefix of each file and a few byte substitutions at every position,
// so the readers' robustness is checked on every run, not only in fuzzing
// builds.
#include <gtest/gtest.h>

#include <filesystem>

#include "../fuzz/state/read_all.h"
#include "base/atomic_file.h"

namespace tq::state {
namespace {

// TQ_SOURCE_DIR has to name the folder that holds "fuzz", so the tests find the corpus whatever
// directory they are started from.
std::filesystem::path corpus_dir() { return std::filesystem::path(TQ_SOURCE_DIR) / "fuzz" / "state" / "corpus"; }

TEST(StateReadersCorpus, EveryFileAndItsVariantsSurviveTheReaders) {
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus_dir())) {
    auto bytes = base::read_file(entry.path());
    ASSERT_TRUE(bytes.ok()) << entry.path();
    ++files;
    const std::string& text = *bytes;
    EXPECT_EQ(fuzz::read_all(text), std::nullopt) << entry.path();
    // Starts with the empty text and stops one byte short of the full file, which was read just
    // above. With the substitutions below, a file of 200 bytes costs 1 + 200 + 600 calls.
    for (size_t n = 0; n < text.size(); ++n) {
      auto broken = fuzz::read_all(std::string_view(text).substr(0, n));
      ASSERT_EQ(broken, std::nullopt) << entry.path() << " cut at " << n;
    }
    for (size_t i = 0; i < text.size(); ++i) {
      // A quote can open or end a string early, a digit can change a number or break a keyword,
      // and 0xff is never valid UTF-8.
      for (char replacement : {'"', '1', '\xff'}) {
        // A fresh copy for each substitution keeps every variant exactly one byte away from the
        // file.
        std::string variant = text;
        variant[i] = replacement;
        auto broken = fuzz::read_all(variant);
        ASSERT_EQ(broken, std::nullopt) << entry.path() << " byte " << i << " replaced";
      }
    }
  }
  // Without this count, an empty corpus folder would pass, since the loop would have nothing to
  // check.
  EXPECT_GE(files, 10u);
}

// The test above expects nullopt for cut and damaged texts too, so it doesn't show that a corpus
// file is valid. Here each named file must be accepted by its own reader; otherwise its variants
// would exercise little beyond the first error.
TEST(StateReadersCorpus, EachFileReadsAsItsRecord) {
  auto text = [](std::string_view name) { return *base::read_file(corpus_dir() / name); };
  EXPECT_TRUE(read_manifest_json(text("manifest.json")).ok());
  EXPECT_TRUE(read_edges_json(text("edges.json")).ok());
  EXPECT_TRUE(read_sync_source_provenance_json(text("source_provenance.json")).ok());
  EXPECT_TRUE(read_memory_group_json(text("memory_group.json")).ok());
  EXPECT_TRUE(read_author_json(text("author.json")).ok());
  EXPECT_TRUE(read_partition_meta_json(text("partition_meta.json")).ok());
  EXPECT_TRUE(read_sync_meta_json(text("sync_meta.json")).ok());
  EXPECT_TRUE(read_sync_scope_json(text("sync_scope.json")).ok());
  EXPECT_TRUE(synced_keys::read_state_json(text("synced_keys.json")).ok());
  EXPECT_TRUE(read_seen_json(text("sync_seen.json")).ok());
  auto batch = read_batch_body_json(text("batch_body.json"));
  EXPECT_TRUE(batch.ok()) << batch.error().to_string();
  EXPECT_TRUE(read_account_batch_body_json(text("account_batch_body.json")).ok());
  EXPECT_TRUE(read_removal_watch_json(text("removal_watch.json")).ok());
  EXPECT_TRUE(read_removal_watches_json(text("removal_watches.json")).ok());
  EXPECT_TRUE(user_keys::read_index_json(text("user_keys.json")).ok());
  EXPECT_TRUE(read_account_state_json(text("account.json")).ok());
  EXPECT_TRUE(read_connector_registry_json(text("connectors.json")).ok());
  EXPECT_TRUE(records::kind_grok::read_backend_json(text("grok_backend.json")).ok());
}

}  // namespace
}  // namespace tq::state
