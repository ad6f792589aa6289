// The full-text index as bytes and back: an image read back is the index
// that was written (free numbers, texts without tokens and all), whatever
// the pieces it was handed over in; length floors are left out; and bytes
// that do not describe a whole, consistent index give none.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <functional>
#include <string>
#include <vector>

#include "fts/fts_image.h"
#include "fts/fts_index.h"
#include "index_fixtures.h"

namespace tq::fts {
namespace {

using index_test::key_of;

std::vector<uint8_t> image_of(const FtsIndex& index, size_t piece_bytes = size_t{1} << 20) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(write_index_image(
      index, [&](std::span<const uint8_t> piece) {
        out.insert(out.end(), piece.begin(), piece.end());
        return true;
      },
      piece_bytes));
  return out;
}

std::vector<std::vector<KeyScore>> searches(const FtsIndex& index) {
  std::vector<std::vector<KeyScore>> out;
  for (const char* query : {"alpha", "beta gamma", "getusername42 user", "boxes box", "note 3", "zeta"})
    out.push_back(index.search(query, false));
  return out;
}

FtsIndex many_changes(bool normalize) {
  FtsIndex index(normalize);
  for (uint64_t n = 1; n <= 60; ++n)
    index.insert(key_of(n), "note " + std::to_string(n) + (n % 3 ? " alpha beta" : " gamma getUserName42 boxes"));
  // Taken out and replaced, leaving free document and term numbers behind.
  for (uint64_t n = 5; n <= 60; n += 5) index.remove(key_of(n));
  for (uint64_t n = 7; n <= 60; n += 7) index.replace(key_of(n), "zeta boxes " + std::to_string(n * 100));
  index.insert(key_of(100), "!!! ...");
  index.insert(key_of(101), "");
  return index;
}

TEST(FtsImage, ReadsBackTheIndexWritten) {
  const struct {
    const char* name;
    std::function<FtsIndex()> make;
  } cases[] = {
      {"empty", [] { return FtsIndex(false); }},
      {"one text", [] {
         FtsIndex i(false);
         i.insert(key_of(1), "alpha beta alpha");
         return i;
       }},
      {"only texts without tokens", [] {
         FtsIndex i(false);
         i.insert(key_of(1), "...");
         i.insert(key_of(2), "");
         return i;
       }},
      {"inserts, removes and replacements", [] { return many_changes(false); }},
      {"normalised", [] { return many_changes(true); }},
      {"everything taken out again", [] {
         FtsIndex i = many_changes(false);
         for (uint64_t n = 1; n <= 101; ++n) i.remove(key_of(n));
         return i;
       }},
  };
  for (const auto& c : cases) {
    const FtsIndex index = c.make();
    for (size_t piece : {size_t{1}, size_t{7}, size_t{1} << 20}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", pieces of " << piece);
      const std::vector<uint8_t> image = image_of(index, piece);
      std::optional<FtsIndex> read = read_index_image(image);
      ASSERT_TRUE(read);
      EXPECT_TRUE(*read == index);
      EXPECT_TRUE(searches(*read) == searches(index));
      EXPECT_EQ(read->text_hash(key_of(100)), index.text_hash(key_of(100)));
      // Changes after reading reuse the same free numbers as the original.
      FtsIndex changed = index;
      for (FtsIndex* i : {&*read, &changed}) {
        i->insert(key_of(500), "alpha omega");
        i->remove(key_of(2));
      }
      EXPECT_TRUE(*read == changed);
    }
  }
}

TEST(FtsImage, LeavesLengthFloorsOut) {
  FtsIndex index(false);
  index.insert(key_of(1), "alpha beta");
  index.insert(key_of(2), "alpha gamma delta");
  FtsIndex floored = index;
  floored.set_length_floor(key_of(1), 40);
  std::optional<FtsIndex> read = read_index_image(image_of(floored));
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->length_floor(key_of(1)));
  EXPECT_EQ(read->floor_excess(), 0u);
  EXPECT_TRUE(*read == index);
}

// A reader told of the stretches it is done with may let them go (a mapped
// file's pages are dropped and read again): a read that looked back into one
// would read other bytes. Scribbled over as soon as they are told, they
// must leave the index read the one written; an image of tens of megabytes
// has stretches both in its documents and in its terms.
TEST(FtsImage, NeverReadsAStretchItSaidItWasDoneWith) {
  FtsIndex index(false);
  for (uint64_t n = 1; n <= 200000; ++n)
    index.insert(key_of(n), "note " + std::to_string(n) + " word" + std::to_string(n % 5000) + " alpha beta gamma");
  std::vector<uint8_t> image = image_of(index);
  ASSERT_GT(image.size(), size_t{16} << 20);
  std::vector<std::pair<size_t, size_t>> told;
  std::optional<FtsIndex> read = read_index_image(image, [&](std::span<const uint8_t> done) {
    told.emplace_back(static_cast<size_t>(done.data() - image.data()), done.size());
    std::memset(const_cast<uint8_t*>(done.data()), 0xA5, done.size());
  });
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(*read == index);
  EXPECT_EQ(searches(*read), searches(index));
  std::sort(told.begin(), told.end());
  ASSERT_GE(told.size(), 4u);
  for (size_t i = 1; i < told.size(); ++i) EXPECT_LE(told[i - 1].first + told[i - 1].second, told[i].first) << i;
}

TEST(FtsImage, StopsWhenTheSinkRefuses) {
  const FtsIndex index = many_changes(false);
  size_t pieces = 0;
  EXPECT_FALSE(write_index_image(
      index, [&](std::span<const uint8_t>) { return ++pieces < 3; }, 16));
  EXPECT_EQ(pieces, 3u);
}

TEST(FtsImage, EveryCutImageGivesNone) {
  const std::vector<uint8_t> image = image_of(many_changes(false));
  for (size_t length = 0; length < image.size(); ++length)
    EXPECT_FALSE(read_index_image(std::span(image.data(), length))) << length << " of " << image.size();
}

// Two documents, "alpha beta" and "beta gamma": the image's bytes, in
// order, are the flag (0), the token total (1), the documents' byte length
// (9), the document count (17), the first document's key (25), hash (41),
// length (49), term count (53) and terms 0, 1 (57); the second's key (65),
// hash, length, count and terms 1, 2 (97); no free documents (105); three
// terms (113): "alpha" with its length at 121, text at 125 and posting
// (document 0) at 134, "beta" at 142, "gamma" at 170 with its text at 174;
// no free terms (191); no texts without tokens (199).
TEST(FtsImage, InconsistentImagesGiveNone) {
  FtsIndex two(false);
  two.insert(key_of(1), "alpha beta");
  two.insert(key_of(2), "beta gamma");
  const std::vector<uint8_t> good = image_of(two);
  ASSERT_EQ(good.size(), 207u);
  ASSERT_TRUE(read_index_image(good));
  ASSERT_EQ(std::memcmp(good.data() + 174, "gamma", 5), 0);

  const struct {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> change;
  } rows[] = {
      {"a normalisation flag that is neither", [](auto& b) { b[0] = 2; }},
      {"a token total out of step", [](auto& b) { b[1] += 1; }},
      {"the documents' part ending inside a document", [](auto& b) { b[9] -= 4; }},
      {"the documents' part beyond the image", [](auto& b) { b[16] = 0x7f; }},
      {"a document's terms out of order", [](auto& b) { std::swap(b[57], b[61]); }},
      {"a term number beyond the terms", [](auto& b) { b[101] = 9; }},
      {"a posting naming a document beyond them", [](auto& b) { b[134] = 5; }},
      {"a posting naming the wrong document", [](auto& b) { b[134] = 1; }},
      {"a key twice", [](auto& b) { std::copy(b.begin() + 25, b.begin() + 41, b.begin() + 65); }},
      {"a term twice", [](auto& b) { std::memcpy(b.data() + 174, "alpha", 5); }},
      {"a length out of step with its counts", [](auto& b) { b[49] += 1, b[1] += 1; }},
      {"a live document on the free list",
       [](auto& b) {
         b[9] += 4;
         b[105] = 1;
         b.insert(b.begin() + 113, {0, 0, 0, 0});
       }},
      {"a document count beyond the bytes", [](auto& b) { b[24] = 0x7f; }},
      {"bytes left over", [](auto& b) { b.push_back(0); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> bytes = good;
    row.change(bytes);
    EXPECT_FALSE(read_index_image(bytes));
  }
}

}  // namespace
}  // namespace tq::fts
