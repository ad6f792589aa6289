// Folding batches of texts into a full-text index on threads of its own:
// with lanes or on one thread, the index ends exactly as appending the
// batches one after another leaves it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fts/batch_folder.h"
#include "fts/fts_index.h"
#include "index_fixtures.h"

namespace tq::fts {
namespace {

using index_test::key_of;

struct Text {
  uint64_t key;
  std::string text;
};
using Batches = std::vector<std::vector<Text>>;

FtsIndex::Batch batch_of(const FtsIndex& index, const std::vector<Text>& texts) {
  FtsIndex::Batch batch = index.batch();
  for (const Text& t : texts) batch.add(key_of(t.key), t.text);
  return batch;
}

// Words that recur across batches beside words each text has alone, so
// that every term map gets terms, some first met in one batch and met
// again in later ones.
Batches many_terms() {
  const char* const words[] = {"garden", "Invoice", "meeting", "getUserName42", "travel", "the", "boxes", "Straße"};
  Batches out;
  uint64_t key = 1;
  for (size_t b = 0; b < 30; ++b) {
    std::vector<Text> batch;
    for (size_t i = 0; i < 1 + b % 9; ++i, ++key) {
      std::string text = "note " + std::to_string(key) + ":";
      for (size_t w = 0; w < 3 + key % 5; ++w) text += std::string(" ") + words[(key * 3 + w * 5) % 8];
      text += " w" + std::to_string(key % 37) + " w" + std::to_string(key % 37);
      batch.push_back({key * 7919 % 1000, text});
    }
    out.push_back(std::move(batch));
  }
  return out;
}

// Batches folded by lanes, against the same batches appended one after
// another by the index itself.
TEST(BatchFolder, FoldsWhatAppendingInOrderBuilds) {
  const struct {
    const char* name;
    Batches batches;
  } cases[] = {
      {"many terms over many batches", many_terms()},
      {"nothing handed over", {}},
      {"one text", {{{5, "a single document"}}}},
      {"empty batches and texts without tokens",
       {{}, {{1, "!!! ..."}, {2, ""}}, {}, {{3, "cats and dogs"}, {4, "..."}, {5, "dogs DOGS dogs"}}, {}, {{6, "?"}}}},
      {"a term new in every batch and an old one",
       {{{1, "common alpha"}}, {{2, "common beta"}}, {{3, "beta common gamma"}}, {{4, "alpha"}}}},
  };
  for (const auto& c : cases) {
    for (bool normalize : {false, true}) {
      FtsIndex appended(normalize);
      for (const auto& texts : c.batches) appended.append(batch_of(appended, texts));
      for (size_t lanes : {size_t{0}, size_t{1}, size_t{3}, FtsIndex::kTermShards, size_t{40}}) {
        for (size_t waiting : {size_t{1}, size_t{8}}) {
          SCOPED_TRACE(::testing::Message() << c.name << ", normalize " << normalize << ", " << lanes << " lanes, "
                                          << waiting << " waiting");
          FtsIndex folded(normalize);
          {
            BatchFolder folder(folded, lanes, waiting);
            for (const auto& texts : c.batches) folder.push(batch_of(folded, texts));
            folder.finish();
          }
          EXPECT_TRUE(folded == appended);
          for (const char* query : {"garden the", "getusername42 user", "note 17", "w3", "dogs", "common beta"})
            EXPECT_EQ(folded.search(query, false), appended.search(query, false)) << query;
        }
      }
    }
  }
}

// An index that already holds texts (with freed numbers to reuse) and
// batches that send its keys again are folded whole, as append does.
TEST(BatchFolder, IndexHoldingTextsIsFoldedBatchByBatch) {
  const auto seeded = [] {
    FtsIndex index(false);
    for (uint64_t i = 0; i < 6; ++i) index.insert(key_of(i), "seed text " + std::to_string(i));
    index.remove(key_of(1));
    index.remove(key_of(4));
    return index;
  };
  const Batches batches = {{{2, "seed sent again"}, {7, "new words"}}, {{7, "new words twice"}, {9, "text"}}};
  FtsIndex appended = seeded();
  for (const auto& texts : batches) appended.append(batch_of(appended, texts));
  FtsIndex folded = seeded();
  {
    BatchFolder folder(folded, 4, 2);
    for (const auto& texts : batches) folder.push(batch_of(folded, texts));
  }
  EXPECT_TRUE(folded == appended);
}

// What lanes built stays a working index: texts replaced and taken out
// afterwards leave it as they leave the appended one.
TEST(BatchFolder, FoldedIndexTakesLaterChangesAlike) {
  const Batches batches = many_terms();
  FtsIndex appended(false), folded(false);
  for (const auto& texts : batches) appended.append(batch_of(appended, texts));
  {
    BatchFolder folder(folded, 5, 3);
    for (const auto& texts : batches) folder.push(batch_of(folded, texts));
  }
  for (FtsIndex* index : {&appended, &folded}) {
    index->replace(key_of(7919 % 1000), "garden w1 brandnew");
    index->remove(key_of(2 * 7919 % 1000));
    index->insert(key_of(5000), "travel meeting brandnew");
  }
  EXPECT_TRUE(folded == appended);
  EXPECT_EQ(folded.postings("brandnew"), appended.postings("brandnew"));
  EXPECT_EQ(folded.search("brandnew garden", false), appended.search("brandnew garden", false));
}

}  // namespace
}  // namespace tq::fts
