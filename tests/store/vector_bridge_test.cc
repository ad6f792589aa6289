// The store's records as the vector index reads them: a record's vector read
// in place through the segment's mapping answers exactly as the whole
// record's read does, whatever the record holds or however it is damaged,
// and one reader moves between segments and past a segment's growth.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "store/segment_file.h"
#include "store/segment_reader.h"
#include "store/vector_bridge.h"
#include "store_test_util.h"

namespace tq::store {
namespace {

using testing::key_n;
using testing::TempDir;

constexpr size_t kWidth = 8;

// A record's halves: distinct values, a negative one, a subnormal, a NaN
// with a payload and an infinity, so that any conversion that differs shows.
std::vector<uint8_t> halves(size_t n) {
  const uint16_t picks[] = {0x3C00, 0xBC00, 0x0001, 0x7E01, 0x7C00, 0x3555, 0xC8F0, 0x0400};
  std::vector<uint8_t> out;
  for (size_t i = 0; i < n; ++i) {
    const uint16_t h = picks[i % 8];
    out.push_back(static_cast<uint8_t>(h));
    out.push_back(static_cast<uint8_t>(h >> 8));
  }
  return out;
}

DataBody body_with(std::vector<Section> sections, uint16_t dict_id = 0) {
  DataBody body = testing::text_body("a memory");
  body.header.dict_id = dict_id;
  for (Section& s : sections) body.sections.push_back(std::move(s));
  return body;
}

Section embedding(std::vector<uint8_t> bytes) { return Section{kind_byte(SectionKind::Embedding), std::move(bytes)}; }

std::vector<uint8_t> framed(uint64_t n, RecordBody body, uint8_t type = record_type::kMemory) {
  return Record{type, n, n, key_n(n), std::move(body)}.encode();
}

struct Case {
  std::string name;
  std::vector<uint8_t> bytes;
  size_t width = kWidth;
  bool readable = false;  // the whole record's read finds a vector of the width
};

TEST(IndexEmbeddingRecordsTest, VectorReadInPlaceAnswersAsTheWholeRecord) {
  std::vector<uint8_t> damaged = framed(6, body_with({embedding(halves(kWidth))}));
  damaged[damaged.size() / 2] ^= 0x40;
  Case cases[] = {
      {"a vector of the width", framed(1, body_with({embedding(halves(kWidth))})), kWidth, true},
      {"another width", framed(2, body_with({embedding(halves(kWidth))})), 4, false},
      {"an odd length", framed(3, body_with({embedding(std::vector<uint8_t>(2 * kWidth + 1, 1))})), kWidth, false},
      {"no vector", framed(4, body_with({})), kWidth, false},
      {"the first of two vectors",
       framed(5, body_with({embedding(halves(kWidth)), embedding(std::vector<uint8_t>(2 * kWidth, 0))})), kWidth,
       true},
      {"a damaged record", damaged, kWidth, false},
      // Its sections cannot be expanded without the dictionary, so the whole
      // record's read fails even though the vector lies there uncompressed.
      {"dictionary-compressed sections", framed(7, body_with({embedding(halves(kWidth))}, 9)), kWidth, false},
      {"a source record", framed(8, body_with({embedding(halves(kWidth))}), record_type::kSource), kWidth, true},
      {"a commit record", framed(9, CommitBody{1, 2}, record_type::kCommit), kWidth, false},
  };

  TempDir dir;
  const auto make_segment = [&](uint64_t id) {
    ASSERT_TRUE(create_segment_file(dir.path(), SegmentHeader{.embedding_model_id = testing::model_id(),
                                                              .embedding_dim = kWidth, .segment_id = id},
                                    FileSystem::real())
                    .ok());
  };
  make_segment(1);
  make_segment(2);
  // The cases alternate between the two segments.
  std::vector<vector::RecordLocation> locations;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const uint64_t id = 1 + i % 2;
    const fs::path segment = segment_file_path(dir.path(), id);
    locations.push_back({id, fs::file_size(segment)});
    testing::append_bytes(segment, cases[i].bytes);
  }
  const KeyIndex index;
  const DictionarySet dictionaries;
  const IndexEmbeddingRecords mapped(dir.path(), index, dictionaries, FileSystem::real(), ReadPath::kMapped);
  const IndexEmbeddingRecords copied(dir.path(), index, dictionaries, FileSystem::real(), ReadPath::kCopied);
  const auto in_place = mapped.vector_reader();
  const auto whole = copied.vector_reader();

  const auto check = [&](const Case& c, const vector::RecordLocation& location) {
    std::vector<float> from_view(c.width, -1.0f), from_record(c.width, -1.0f);
    const bool read_in_place = in_place->read(location, from_view);
    const bool read_whole = whole->read(location, from_record);
    EXPECT_EQ(read_in_place, c.readable) << c.name;
    EXPECT_EQ(read_whole, c.readable) << c.name;
    if (!read_in_place || !read_whole) return;
    EXPECT_EQ(std::memcmp(from_view.data(), from_record.data(), c.width * sizeof(float)), 0) << c.name;
  };
  for (size_t i = 0; i < std::size(cases); ++i) check(cases[i], locations[i]);

  // Records appended after the segment was mapped lie beyond the mapping:
  // they are read all the same, one after the other.
  const fs::path first = segment_file_path(dir.path(), 1);
  const Case late[] = {
      {"appended after the mapping", framed(10, body_with({embedding(halves(kWidth))})), kWidth, true},
      {"appended next", framed(11, body_with({embedding(halves(kWidth))})), kWidth, true},
  };
  std::vector<vector::RecordLocation> late_locations;
  for (const Case& c : late) {
    late_locations.push_back({1, fs::file_size(first)});
    testing::append_bytes(first, c.bytes);
  }
  for (size_t i = 0; i < std::size(late); ++i) check(late[i], late_locations[i]);
  for (size_t i = 0; i < std::size(cases); ++i) check(cases[i], locations[i]);
  evict_store_handles(dir.path());
}

}  // namespace
}  // namespace tq::store
