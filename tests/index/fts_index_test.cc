// The BM25 full-text index: scores against hand-computed values, result
// order, the bookkeeping of removal, replacement and length floors, the
// normalisation switch, and the whole-index build from records.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <string>

#include "fts/fts_build.h"
#include "fts/fts_image.h"
#include "fts/fts_index.h"
#include "index_fixtures.h"

namespace tq::fts {
namespace {

using index_test::key_of;

// cat: df 2; dog: df 1; N = 3, 6 tokens, avgdl = 2.
FtsIndex tiny_corpus() {
  FtsIndex index(false);
  index.insert(key_of(1), "cat sat");
  index.insert(key_of(2), "Cat cat dog");
  index.insert(key_of(3), "bird");
  return index;
}

float score_of(const std::vector<KeyScore>& hits, const ObjectKey& key) {
  for (const auto& h : hits)
    if (h.key == key) return h.score;
  return -1.0f;
}

TEST(FtsIndex, Bm25AgainstHandComputedScores) {
  FtsIndex index = tiny_corpus();
  EXPECT_EQ(index.document_count(), 3u);
  EXPECT_EQ(index.total_tokens(), 6u);

  // idf(cat) = ln(1.5 / 2.5 + 1) = ln 1.6. Key 1: tf 1, dl 2 (= avgdl), so
  // the score is idf exactly; key 2: tf 2, dl 3: 4.4 idf / 3.65.
  auto cat = index.search("cat", false);
  ASSERT_EQ(cat.size(), 2u);
  EXPECT_EQ(cat[0].key, key_of(2));
  EXPECT_NEAR(cat[0].score, 0.5665797174469143, 1e-6);
  EXPECT_EQ(cat[1].key, key_of(1));
  EXPECT_NEAR(cat[1].score, 0.47000362924573563, 1e-6);

  // dog: idf = ln(2.5 / 1.5 + 1); key 2 adds 2.2 idf / 2.65.
  auto both = index.search("CAT, dog!", false);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].key, key_of(2));
  EXPECT_NEAR(both[0].score, 1.380853059569857, 1e-6);

  // A repeated query term counts once; unknown terms add nothing.
  auto twice = index.search("cat cat zebra", false);
  ASSERT_EQ(twice.size(), cat.size());
  for (size_t i = 0; i < cat.size(); ++i) EXPECT_EQ(twice[i], cat[i]);
  EXPECT_TRUE(index.search("zebra", false).empty());
  EXPECT_TRUE(index.search("  ", false).empty());
}

TEST(FtsIndex, EmptyIndexesAndPunctuationOnlyTexts) {
  FtsIndex index(false);
  EXPECT_TRUE(index.search("anything", false).empty());
  index.insert(key_of(1), " ... !!! ");
  index.insert(key_of(2), "");
  EXPECT_EQ(index.document_count(), 0u);
  EXPECT_TRUE(index.text_hash(key_of(1)).has_value());
  EXPECT_EQ(index.text_hash(key_of(2)), fnv1a64(""));
  EXPECT_TRUE(index.search("anything", false).empty());
}

TEST(FtsIndex, DocumentLengthCountsWordAndParts) {
  FtsIndex index(false);
  index.insert(key_of(1), "getUserName42");
  EXPECT_EQ(index.doc_len(key_of(1)), 5u);
  auto hits = index.search("user", false);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].key, key_of(1));
}

// A name written inside Japanese or Chinese text is a word of its own, so
// that a search by the name finds the text.
TEST(FtsIndex, ANameInsideTextWithoutBlanksIsFoundByItsWord) {
  FtsIndex index(false);
  index.insert(key_of(1), "認証にはAuth0ではなくKeycloakを使う。");
  index.insert(key_of(2), "状态管理用Zustand，不用Redux。");
  index.insert(key_of(3), "We moved from Auth0 to Okta.");
  for (const auto& [query, found] : std::vector<std::pair<std::string, std::vector<ObjectKey>>>{
           {"Keycloak", {key_of(1)}}, {"zustand", {key_of(2)}}, {"Redux", {key_of(2)}}}) {
    SCOPED_TRACE(query);
    std::vector<ObjectKey> keys;
    for (const KeyScore& hit : index.search(query, false)) keys.push_back(hit.key);
    EXPECT_EQ(keys, found);
  }
  std::vector<ObjectKey> auth0;
  for (const KeyScore& hit : index.search("Auth0", false)) auth0.push_back(hit.key);
  std::sort(auth0.begin(), auth0.end());
  EXPECT_EQ(auth0, (std::vector<ObjectKey>{key_of(1), key_of(3)}));
}

// Many hits with every kind of tie, against the rule written out: score
// descending under the total order, then text hash, then key. Texts repeat
// (same score and hash, keys decide), lengths repeat (same score, hashes
// decide), and keys are inserted out of order and into freed numbers.
TEST(FtsIndex, LargeHitListsFollowTheOrderRule) {
  struct Case {
    const char* name;
    size_t documents;
    size_t distinct_texts;
  };
  const Case cases[] = {{"every text repeated", 600, 7}, {"mostly distinct", 900, 850}, {"one text", 40, 1}};
  for (const Case& c : cases) {
    FtsIndex index(false);
    for (size_t i = 0; i < c.documents; ++i) {
      const size_t t = (i * 37) % c.distinct_texts;
      std::string text = "alpha";
      for (size_t w = 0; w < t % 5; ++w) text += " filler" + std::to_string(t);
      if (t % 3 == 0) text += " beta";
      index.insert(key_of(static_cast<uint64_t>((i * 7919) % 100003)), text);
    }
    // Freed document numbers are reused by later inserts.
    for (size_t i = 0; i < c.documents; i += 5) index.remove(key_of(static_cast<uint64_t>((i * 7919) % 100003)));
    for (size_t i = 0; i < c.documents; i += 10)
      index.insert(key_of(static_cast<uint64_t>(200000 + i)), "alpha beta filler" + std::to_string(i % 3));

    const std::vector<KeyScore> hits = index.search("alpha beta", false);
    ASSERT_EQ(hits.size(), index.document_count()) << c.name;
    std::vector<KeyScore> expected = hits;
    std::sort(expected.begin(), expected.end(), [&](const KeyScore& a, const KeyScore& b) {
      const auto order = [](float f) {
        const int32_t bits = std::bit_cast<int32_t>(f);
        return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
      };
      if (order(a.score) != order(b.score)) return order(a.score) > order(b.score);
      const uint64_t ha = *index.text_hash(a.key), hb = *index.text_hash(b.key);
      if (ha != hb) return ha < hb;
      return a.key < b.key;
    });
    EXPECT_EQ(hits, expected) << c.name;
  }
}

// Every score bit for bit as the formula gives it in single precision, term
// by term in query order, over documents of many lengths (short ones and
// ones past a thousand tokens) with and without length floors.
TEST(FtsIndex, ScoresKeepEveryBitOfTheFormula) {
  FtsIndex index(false);
  std::vector<ObjectKey> keys;
  for (uint64_t i = 0; i < 300; ++i) {
    std::string text = i % 2 ? "kettle" : "descale kettle";
    const uint64_t filler = i % 11 == 0 ? 600 + 7 * i : i % 40;
    for (uint64_t w = 0; w < filler; ++w) text += " pad" + std::string(1, static_cast<char>('a' + w % 13));
    if (i % 5 == 0) text += " kettle limescale";
    keys.push_back(key_of(100 + i));
    index.insert(keys.back(), text);
  }
  for (size_t i = 0; i < keys.size(); i += 4) index.set_length_floor(keys[i], 50 + static_cast<uint32_t>(i) * 9);

  const std::vector<std::string> terms = {"kettle", "limescale", "descale", "padd"};
  for (bool floors : {false, true}) {
    const float n = static_cast<float>(index.document_count());
    const float avgdl = static_cast<float>(index.total_tokens() + (floors ? index.floor_excess() : 0)) / n;
    std::map<ObjectKey, float> expected;
    for (const std::string& term : terms) {
      const std::vector<std::pair<ObjectKey, uint32_t>> postings = index.postings(term);
      const float df = static_cast<float>(postings.size());
      const float idf = std::log((n - df + 0.5f) / (df + 0.5f) + 1.0f);
      for (const auto& [key, count] : postings) {
        const uint32_t dl = floors && index.length_floor(key) ? *index.length_floor(key) : *index.doc_len(key);
        const float tf = static_cast<float>(count);
        expected[key] += tf * 2.2f * idf / ((static_cast<float>(dl) * 0.75f / avgdl + 0.25f) * 1.2f + tf);
      }
    }
    const std::vector<KeyScore> hits = index.search("kettle limescale descale padd", floors);
    ASSERT_EQ(hits.size(), expected.size());
    for (const KeyScore& hit : hits)
      EXPECT_EQ(std::bit_cast<uint32_t>(hit.score), std::bit_cast<uint32_t>(expected.at(hit.key))) << floors;
  }
}

TEST(FtsIndex, EqualScoresOrderByTextHashThenKey) {
  FtsIndex index(false);
  // Identical texts: equal scores and hashes, so the older key first.
  index.insert(key_of(9), "alpha beta");
  index.insert(key_of(4), "alpha beta");
  // Same length and term counts, another text: same score, ordered by hash.
  index.insert(key_of(7), "alpha gamma");
  index.insert(key_of(5), "alpha delta");
  auto hits = index.search("alpha", false);
  ASSERT_EQ(hits.size(), 4u);
  std::vector<std::pair<uint64_t, ObjectKey>> expected = {{fnv1a64("alpha beta"), key_of(4)},
                                                          {fnv1a64("alpha beta"), key_of(9)},
                                                          {fnv1a64("alpha gamma"), key_of(7)},
                                                          {fnv1a64("alpha delta"), key_of(5)}};
  std::sort(expected.begin(), expected.end());
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(hits[i].score, hits[0].score);
    EXPECT_EQ(hits[i].key, expected[i].second) << i;
  }
}

TEST(FtsIndex, RemoveReplaceAndReinsert) {
  FtsIndex index = tiny_corpus();
  const auto before = index.search("cat", false);

  index.replace(key_of(2), "dog only");
  EXPECT_EQ(index.total_tokens(), 2u + 2u + 1u);
  EXPECT_EQ(index.postings("cat"), (std::vector<std::pair<ObjectKey, uint32_t>>{{key_of(1), 1}}));
  EXPECT_EQ(index.postings("only"), (std::vector<std::pair<ObjectKey, uint32_t>>{{key_of(2), 1}}));
  EXPECT_EQ(index.text_hash(key_of(2)), fnv1a64("dog only"));

  index.remove(key_of(2));
  EXPECT_EQ(index.document_count(), 2u);
  EXPECT_EQ(index.total_tokens(), 3u);
  EXPECT_FALSE(index.text_hash(key_of(2)).has_value());
  EXPECT_TRUE(index.postings("dog").empty());  // a term only that key used is gone
  EXPECT_TRUE(index.postings("only").empty());
  index.remove(key_of(2));  // again: nothing happens
  index.remove(key_of(77));
  EXPECT_EQ(index.document_count(), 2u);

  // Putting the text back gives the same scores as before.
  index.insert(key_of(2), "Cat cat dog");
  auto after = index.search("cat", false);
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i], before[i]);

  // Inserting a key that is already indexed replaces its text instead of
  // counting it twice.
  index.insert(key_of(2), "bird");
  EXPECT_EQ(index.total_tokens(), 2u + 1u + 1u);
  EXPECT_TRUE(index.search("dog", false).empty());
  EXPECT_EQ(index.postings("bird").size(), 2u);
}

// Enough texts replaced that the documents' term array is packed again a
// few times on the way: the index still answers as one made from the last
// texts alone, and still reads back from its image.
TEST(FtsIndex, ManyReplacedTextsAnswerAsTheLastTextsAlone) {
  // No term is in most documents, so that taking a text out stays cheap.
  constexpr uint64_t kDocs = 9000;
  const auto text_of = [](uint64_t n, int round) {
    const uint64_t r = static_cast<uint64_t>(round);
    return "word" + std::to_string((n * 7 + r) % 97) + " term" + std::to_string((n + r * 13) % 31) + " n" +
           std::to_string(n % 500) + " r" + std::to_string(r) + "x" + std::to_string(n % 41);
  };
  FtsIndex churned(false);
  for (int round = 0; round < 4; ++round)
    for (uint64_t n = 1; n <= kDocs; ++n) {
      if (round == 3 && n % 5 == 0) {
        churned.remove(key_of(n));
        continue;
      }
      churned.replace(key_of(n), text_of(n, round));
    }
  FtsIndex fresh(false);
  for (uint64_t n = 1; n <= kDocs; ++n)
    if (n % 5 != 0) fresh.insert(key_of(n), text_of(n, 3));
  ASSERT_EQ(churned.document_count(), fresh.document_count());
  ASSERT_EQ(churned.total_tokens(), fresh.total_tokens());
  for (const char* query : {"word3 term4", "r3x5", "r0x1 r1x2", "n17 word50", "term30 n499"}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(churned.search(query, false), fresh.search(query, false));
  }
  for (uint64_t n = 1; n <= kDocs; n += 37) {
    EXPECT_EQ(churned.doc_len(key_of(n)), fresh.doc_len(key_of(n))) << n;
    EXPECT_EQ(churned.text_hash(key_of(n)), fresh.text_hash(key_of(n))) << n;
  }
  std::vector<uint8_t> image;
  ASSERT_TRUE(write_index_image(churned, [&](std::span<const uint8_t> piece) {
    image.insert(image.end(), piece.begin(), piece.end());
    return true;
  }));
  const std::optional<FtsIndex> read = read_index_image(image);
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(*read == churned);
  EXPECT_EQ(read->search("word3 term4", false), fresh.search("word3 term4", false));
}

TEST(FtsIndex, LengthFloors) {
  FtsIndex index = tiny_corpus();
  index.set_length_floor(key_of(1), 2);  // not above doc_len 2: not kept
  EXPECT_FALSE(index.length_floor(key_of(1)).has_value());
  EXPECT_EQ(index.floor_excess(), 0u);
  index.set_length_floor(key_of(9), 50);  // no document: ignored
  EXPECT_EQ(index.floor_excess(), 0u);

  index.set_length_floor(key_of(1), 20);
  index.set_length_floor(key_of(1), 10);  // replaces the 20
  index.set_length_floor(key_of(3), 4);
  EXPECT_EQ(index.floor_excess(), (10u - 2u) + (4u - 1u));
  index.set_length_floor(key_of(3), 1);  // takes the old one out, keeps none
  EXPECT_EQ(index.floor_excess(), 8u);

  // avgdl = (6 + 8) / 3; key 1 scored as if 10 tokens long.
  auto floored = index.search("cat", true);
  EXPECT_NEAR(score_of(floored, key_of(1)), 0.320267959751519, 1e-6);
  EXPECT_NEAR(score_of(floored, key_of(2)), 0.718417458102663, 1e-6);
  // Without floors nothing changes.
  EXPECT_NEAR(score_of(index.search("cat", false), key_of(1)), 0.47000362924573563, 1e-6);

  // Replacing or removing the document takes its floor out.
  index.replace(key_of(1), "cat sat on mat");
  EXPECT_EQ(index.floor_excess(), 0u);
  index.set_length_floor(key_of(1), 9);
  index.remove(key_of(1));
  EXPECT_EQ(index.floor_excess(), 0u);
}

TEST(FtsIndex, NormalisationDropsStopWordsAndStems) {
  FtsIndex plain(false), normal(true);
  for (FtsIndex* index : {&plain, &normal}) {
    index->insert(key_of(1), "The memory of the boxes");
    index->insert(key_of(2), "nothing relevant here");
  }
  EXPECT_EQ(normal.doc_len(key_of(1)), 2u);  // memory, box
  EXPECT_EQ(plain.doc_len(key_of(1)), 5u);
  EXPECT_TRUE(normal.search("the", false).empty());
  EXPECT_EQ(plain.search("the", false).size(), 1u);
  EXPECT_EQ(normal.search("memories", false).size(), 1u);
  EXPECT_TRUE(plain.search("memories", false).empty());
  EXPECT_EQ(normal.search("box", false).size(), 1u);
}

// ---- whole-index build from records ----

class FakeFtsRecords : public FtsRecords {
 public:
  std::vector<FtsEntry> entries;
  std::map<uint64_t, MemoryTextRead> memories;
  std::map<uint64_t, ReadOutcome> others;

  void memory(uint64_t n, MemoryTextRead read, bool deleted = false, uint8_t type = 1) {
    entries.push_back(FtsEntry{key_of(n), RecordPlace{1, n * 10}, type, deleted});
    memories[n * 10] = std::move(read);
  }
  void other(uint64_t n, ReadOutcome outcome, bool deleted, uint8_t type) {
    entries.push_back(FtsEntry{key_of(n), RecordPlace{1, n * 10}, type, deleted});
    others[n * 10] = outcome;
  }
  std::vector<FtsEntry> index_entries() const override { return {entries.rbegin(), entries.rend()}; }
  ReadOutcome check_record(const RecordPlace& p) const override { return others.at(p.offset); }
  MemoryTextRead read_memory(const RecordPlace& p) const override { return memories.at(p.offset); }
};

MemoryTextRead text_read(std::string bytes) {
  MemoryTextRead r;
  r.outcome = ReadOutcome::Read;
  r.is_data = true;
  r.has_text = true;
  r.text_bytes = std::move(bytes);
  return r;
}

// Texts tokenised into batches and appended leave the index exactly as
// inserting them one by one does: the same term and document numbers and
// postings, so every search answers alike. Covered: batches of every size,
// an index that already freed term and document numbers, a batch that
// re-sends an indexed key or repeats its own key, texts without tokens,
// repeated and split words, with and without normalisation.
TEST(FtsIndex, AppendedBatchesEqualInsertsOneByOne) {
  const std::vector<std::string> texts = {
      "The cats sat on the mats",   "getUserName42 and getUserName42 again",
      "!!! ...",                    "",
      "dogs chasing cats, cats chasing dogs",
      "Überschrift über Straßen",   "boxes classes buses glasses",
      "bird",                       "the the the the",
      "mixedCase HTTPServer v2ray", "cats"};
  struct Doc {
    uint64_t key;
    std::string text;
  };
  std::vector<Doc> docs;
  for (uint64_t i = 0; i < 60; ++i) docs.push_back({10 + i, texts[(i * 7) % texts.size()] + " w" + std::to_string(i % 9)});
  docs.push_back({12, "a key sent again in the same stretch"});
  docs.push_back({3, "cats again for a key indexed before"});
  docs.push_back({20, ""});

  for (bool normalize : {false, true}) {
    // An index that has taken texts out, so it has free numbers to reuse.
    const auto seeded = [&] {
      FtsIndex index(normalize);
      for (uint64_t i = 0; i < 6; ++i) index.insert(key_of(i), texts[i] + " unique" + std::to_string(i));
      index.remove(key_of(1));
      index.remove(key_of(4));
      return index;
    };
    FtsIndex one_by_one = seeded();
    for (const Doc& d : docs) one_by_one.insert(key_of(d.key), d.text);

    for (size_t per_batch : {size_t{1}, size_t{4}, size_t{17}, docs.size()}) {
      SCOPED_TRACE(::testing::Message() << "normalize " << normalize << ", " << per_batch << " per batch");
      FtsIndex batched = seeded();
      for (size_t first = 0; first < docs.size(); first += per_batch) {
        FtsIndex::Batch batch = batched.batch();
        for (size_t i = first; i < std::min(docs.size(), first + per_batch); ++i)
          batch.add(key_of(docs[i].key), docs[i].text);
        batched.append(batch);
      }
      EXPECT_TRUE(batched == one_by_one);
      for (const char* query : {"cats", "cat dogs", "username", "uber strassen", "the", "w3 bird"}) {
        EXPECT_EQ(batched.search(query, false), one_by_one.search(query, false)) << query;
      }
    }
  }
}

TEST(FtsBuild, IndexesLiveMemoriesAndGathersTheOpenLists) {
  FakeFtsRecords records;
  MemoryTextRead user = text_read("remember the blue door");
  user.tagged_role_user = true;
  records.memory(3, user);
  MemoryTextRead piece = text_read(std::string(6001, 'x'));
  piece.has_chunk_provenance = true;
  piece.injection_flagged = true;
  records.memory(1, piece);
  MemoryTextRead short_piece = text_read("blue sky");
  short_piece.has_chunk_provenance = true;
  records.memory(2, short_piece);
  records.memory(4, text_read("bad \xff bytes"));
  MemoryTextRead no_text;
  no_text.outcome = ReadOutcome::Read;
  no_text.is_data = true;
  records.memory(5, no_text);
  MemoryTextRead unreadable;
  unreadable.outcome = ReadOutcome::Unreadable;
  records.memory(6, unreadable);
  MemoryTextRead ignored;
  ignored.outcome = ReadOutcome::OtherFailure;
  records.memory(7, ignored);
  records.other(8, ReadOutcome::Unreadable, /*deleted=*/true, 1);
  records.other(9, ReadOutcome::Read, false, 2);
  records.other(10, ReadOutcome::Unreadable, false, 8);

  auto built = FtsIndex::build(records, false);
  ASSERT_TRUE(built.ok());
  const FtsBuild& b = built.value();
  EXPECT_EQ(b.text_keys, (std::vector<ObjectKey>{key_of(1), key_of(2), key_of(3), key_of(4)}));
  EXPECT_EQ(b.role_user_keys, (std::vector<ObjectKey>{key_of(3)}));
  EXPECT_EQ(b.provenance_keys, (std::vector<ObjectKey>{key_of(1), key_of(2)}));
  EXPECT_EQ(b.injection_flagged_keys, (std::vector<ObjectKey>{key_of(1)}));
  EXPECT_EQ(b.long_connector_texts, 1u);
  EXPECT_EQ(b.unreadable_memory_records, (std::vector<RecordPlace>{{1, 60}}));
  EXPECT_EQ(b.unreadable_other_records, (std::vector<RecordPlace>{{1, 80}, {1, 100}}));
  EXPECT_EQ(b.index.document_count(), 4u);
  EXPECT_EQ(b.index.search("blue", false).size(), 2u);
  // Ill-formed bytes were read as U+FFFD, and the hash is of that text.
  EXPECT_EQ(b.index.text_hash(key_of(4)), fnv1a64("bad \xEF\xBF\xBD bytes"));
}

TEST(FtsBuild, MissingDictionaryEndsTheBuild) {
  FakeFtsRecords records;
  records.memory(1, text_read("fine"));
  MemoryTextRead needs_dictionary;
  needs_dictionary.outcome = ReadOutcome::DictionaryUnavailable;
  needs_dictionary.dict_id = 7;
  records.memory(2, needs_dictionary);
  auto built = FtsIndex::build(records, false);
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().dict_id, 7u);
}

}  // namespace
}  // namespace tq::fts
