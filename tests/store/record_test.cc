// A newer segment format carried as an engine error, record framing,
// decoding refusals and LEB128 lengths.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "base/crc32c.h"
#include "base/engine_error.h"
#include "store/coding.h"
#include "store/record.h"
#include "store/segment_file.h"
#include "store_test_util.h"

namespace tq::store {
namespace {

using testing::key_n;
using Kind = EngineError::Kind;

// Checks the byte layout of store records from both sides: what encoding writes and what decoding
// accepts or refuses. Most tests encode a record, some then patch bytes at fixed offsets and renew
// the length at offset 1 and the CRC in the last four bytes, and decode the result. Decoding into
// an owning record and decoding into a view over the buffer must agree on fields, error kinds and
// error words. Because offsets are written as plain numbers, a layout change must be carried
// through these tests by hand. The first test instead parses a segment header whose version is 2.
TEST(SegmentHeaderTest, NewerFormatReachesCallersAsRequiresNewerEngine) {
  SegmentHeader h;
  h.format_version = 2;
  auto bytes = h.encode();
  auto parsed = SegmentHeader::parse(bytes);
  ASSERT_FALSE(parsed.ok());
  EngineError newer = EngineError::from_io(parsed.error());
  EXPECT_EQ(newer.kind(), Kind::RequiresNewerEngine);
  EXPECT_NE(newer.message().find("format version 2, but this build of TavelQuorn only reads version 1"),
            std::string::npos);
}

// The framing takes 42 bytes: magic 1, total length 4, type 1, origin LSN 8, group LSN 8, key 16
// and the closing CRC 4. An evict record is just that. A commit keeps the key's place and adds a
// member count and a members CRC of 4 bytes each, giving 50. An empty data body adds flags, block
// type, visibility, a 2-byte dict id and a section count, giving 48.
TEST(RecordTest, FixedSizes) {
  Record data{record_type::kMemory, 1, 1, key_n(1), DataBody{}};
  EXPECT_EQ(data.encode().size(), 48u);
  Record commit{record_type::kCommit, 1, 1, ObjectKey{}, CommitBody{3, 9}};
  EXPECT_EQ(commit.encode().size(), 50u);
  Record evict{record_type::kEvict, 1, 1, key_n(1), EvictBody{}};
  EXPECT_EQ(evict.encode().size(), 42u);
}

// Compaction writes a record it does not change as the bytes it read with a
// new group LSN: that must equal encoding the record again, and the size
// test that guards it must tell a record whose bytes are not the canonical
// encoding (a section length in a longer form than it needs).
TEST(RecordTest, RestampedBytesEqualTheRecordEncodedAgain) {
  DataBody full;
  full.header.deleted = true;
  full.header.deleted_at = 1700000000123;
  full.header.reserved_08 = true;
  full.header.block_type = 2;
  full.header.visibility = 1;
  // The section sizes cross the varint steps: length 200 takes two bytes, 0 takes one and 20000
  // takes three, so encoded_size() has to size each length just as the encoder writes it.
  full.sections = {Section{0, std::vector<uint8_t>(200, 'a')}, Section{6, {}},
                   Section{7, std::vector<uint8_t>(20000, 3)}};
  const Record records[] = {
      Record{record_type::kMemory, 7, 8, key_n(1), full},
      Record{record_type::kPartition, 9, 9, key_n(2), DataBody{}},
      Record{record_type::kEvict, 3, 4, key_n(3), EvictBody{}},
  };
  for (const Record& original : records) {
    std::vector<uint8_t> bytes = original.encode();
    EXPECT_EQ(original.encoded_size(), bytes.size());
    Record moved = original;
    // Eight different bytes, so that a wrong offset or byte order in restamp_group_lsn would show
    // in the comparison.
    moved.group_lsn = 0xA1B2C3D4E5F60718ull;
    restamp_group_lsn(bytes, moved.group_lsn);
    EXPECT_EQ(bytes, moved.encode());
    EXPECT_TRUE(check_record_crc(bytes).ok());
  }

  // The one-byte length 3 written in two bytes (0x83 0x00): the record reads,
  // but its bytes are longer than its encoding.
  Record small{record_type::kMemory, 1, 1, key_n(4), DataBody{RecordHeader{}, {Section{0, {'a', 'b', 'c'}}}}};
  std::vector<uint8_t> bytes = small.encode();
  // Counted back from the end: 4 CRC bytes, 3 payload bytes, then the 1-byte length. The record is
  // 53 bytes long, which puts the length at offset 45.
  const size_t length_at = bytes.size() - 4 - 3 - 1;
  ASSERT_EQ(bytes[length_at], 3);
  bytes[length_at] = 0x83;
  bytes.insert(bytes.begin() + static_cast<ptrdiff_t>(length_at) + 1, 0x00);
  // The record is now 54 bytes. The declared length is set before the CRC because the CRC covers
  // the length field.
  set_u32(bytes.data() + 1, static_cast<uint32_t>(bytes.size()));
  set_u32(bytes.data() + bytes.size() - 4, base::crc32c(bytes.data(), bytes.size() - 4));
  auto decoded = decode_record(bytes);
  ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
  // The decoded section still has length 3, so encoded_size() gives 53 against the 54 bytes read.
  // That difference is how a caller learns that restamping would not equal a fresh encoding.
  EXPECT_NE(decoded->encoded_size(), bytes.size());
}

TEST(RecordTest, RoundTripKeepsEveryField) {
  DataBody body;
  // Starts from 0xEF, without the deleted-at flag 0x10. Setting deleted_at below makes the encoder
  // add it, which is why byte 38 is expected to be 0xFF.
  body.header = RecordHeader::from_flags(0xFF & ~record_flag::kDeletedAtPresent);
  body.header.deleted_at = 1234567;
  body.header.block_type = 3;
  body.header.visibility = 2;
  body.header.dict_id = 0;
  body.sections = {{0, {'h', 'i'}}, {16, {}}, {7, std::vector<uint8_t>(300, 0x11)}};
  Record rec{record_type::kPartition, 5, 9, key_n(42), body};
  auto bytes = rec.encode();
  ASSERT_TRUE(check_record_crc(bytes).ok());
  auto decoded = decode_record(bytes);
  ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
  EXPECT_EQ(decoded->record_type, record_type::kPartition);
  EXPECT_EQ(decoded->origin_lsn, 5u);
  EXPECT_EQ(decoded->group_lsn, 9u);
  EXPECT_EQ(decoded->key, key_n(42));
  EXPECT_EQ(decoded->total_length, bytes.size());
  EXPECT_EQ(std::get<DataBody>(decoded->body), body);
  // Re-encoding reproduces the bytes, bits 0x04 and 0x08 included.
  EXPECT_EQ(decoded->encode(), bytes);
  EXPECT_EQ(bytes[38], 0xFF);

  // Decoded in place: the same fields, each section a view of its own bytes
  // in the buffer, and encoding from the views gives the bytes again.
  RecordView view;
  view.data.sections.push_back(SectionView{});  // refilled, not added to
  ASSERT_TRUE(decode_record_view(bytes, view).ok());
  EXPECT_EQ(view.record_type, record_type::kPartition);
  EXPECT_EQ(view.origin_lsn, 5u);
  EXPECT_EQ(view.group_lsn, 9u);
  EXPECT_EQ(view.key, key_n(42));
  EXPECT_EQ(view.total_length, bytes.size());
  ASSERT_TRUE(view.is_data);
  EXPECT_EQ(view.data.header, body.header);
  ASSERT_EQ(view.data.sections.size(), body.sections.size());
  for (size_t i = 0; i < body.sections.size(); ++i) {
    EXPECT_EQ(view.data.sections[i].kind, body.sections[i].kind);
    EXPECT_TRUE(std::ranges::equal(view.data.sections[i].bytes, body.sections[i].bytes)) << i;
    // An empty section is left out because the data pointer of an empty view need not lie inside
    // the buffer.
    if (!body.sections[i].bytes.empty()) {
      EXPECT_GE(view.data.sections[i].bytes.data(), bytes.data());
      EXPECT_LT(view.data.sections[i].bytes.data(), bytes.data() + bytes.size());
    }
  }
  std::vector<uint8_t> again = {0xAA};  // appended after what is there
  append_data_record(again, view.record_type, view.origin_lsn, view.group_lsn, view.key, view.data.header,
                     view.data.sections);
  // The length and CRC must be worked out from the start of the new record, not from the start of
  // the buffer; counting the 0xAA in either would make these bytes differ.
  EXPECT_EQ(std::vector<uint8_t>(again.begin() + 1, again.end()), bytes);

  const auto commit = Record{record_type::kCommit, 1, 1, ObjectKey{}, CommitBody{1, 2}}.encode();
  // The view still holds the sections of the data record decoded before, so a commit must reset
  // both is_data and the sections or a reused view would show old content.
  ASSERT_TRUE(decode_record_view(commit, view).ok());
  EXPECT_FALSE(view.is_data);
  EXPECT_TRUE(view.data.sections.empty());
}

TEST(RecordTest, DeletedAtIsWrittenExactlyWithItsFlag) {
  DataBody without;
  Record a{record_type::kMemory, 1, 1, key_n(1), without};
  auto bytes = a.encode();
  EXPECT_EQ(bytes[38] & record_flag::kDeletedAtPresent, 0);
  DataBody with;
  with.header.deleted_at = 7;
  Record b{record_type::kMemory, 1, 1, key_n(1), with};
  auto bytes_b = b.encode();
  EXPECT_EQ(bytes_b.size(), bytes.size() + 8);
  EXPECT_NE(bytes_b[38] & record_flag::kDeletedAtPresent, 0);
}

TEST(RecordTest, SectionLengthsUseLeb128) {
  struct Case {
    size_t length;
    std::vector<uint8_t> leb;
  };
  // Seven bits go in each byte, lowest first, with 0x80 set while more follow. 127 still fits in
  // one byte; 300 is 2 * 128 + 44, so it becomes 44 | 0x80 = 0xac and then 0x02.
  for (const Case& c : {Case{127, {0x7f}}, Case{128, {0x80, 0x01}}, Case{300, {0xac, 0x02}}}) {
    DataBody body;
    body.sections.push_back(Section{0, std::vector<uint8_t>(c.length, 'a')});
    auto bytes = Record{record_type::kMemory, 1, 1, key_n(1), body}.encode();
    // Kind byte at 44 (after section_count at 43), length from 45.
    std::vector<uint8_t> leb(bytes.begin() + 45, bytes.begin() + 45 + static_cast<ptrdiff_t>(c.leb.size()));
    EXPECT_EQ(leb, c.leb) << c.length;
  }
}

TEST(RecordTest, ReadVarintLimits) {
  struct Case {
    std::vector<uint8_t> bytes;
    bool ok;
    uint64_t value;
    std::string message;
  };
  // Nine 0xff bytes supply 63 bits, so the tenth has room for just one. A tenth byte of 0x03 is
  // accepted and its surplus bit dropped, giving UINT64_MAX as 0x01 does. A tenth byte that still
  // has 0x80 set is refused, and so is input that ends while more is announced.
  const Case cases[] = {
      {{0x05}, true, 5, ""},
      {{0x80, 0x01}, true, 128, ""},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, true, UINT64_MAX, ""},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x03}, true, UINT64_MAX, ""},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}, false, 0,
       "varint did not terminate within 10 bytes"},
      {{0x80}, false, 0, "varint ran past buffer end"},
  };
  for (const Case& c : cases) {
    size_t pos = 0;
    auto v = read_varint(c.bytes, &pos);
    ASSERT_EQ(v.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*v, c.value);
      EXPECT_EQ(pos, c.bytes.size());
    } else {
      EXPECT_EQ(v.error().message(), c.message);
    }
  }
}

TEST(RecordTest, CheckCrcCatchesEveryFlippedByte) {
  DataBody body = testing::text_body("crc");
  auto bytes = Record{record_type::kMemory, 3, 3, key_n(3), body}.encode();
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto copy = bytes;
    // The flip also reaches the magic, the length field and the stored CRC, and the answer must be
    // CrcMismatch there too, not a framing error.
    copy[i] ^= 0x40;
    auto st = check_record_crc(copy);
    ASSERT_FALSE(st.ok()) << i;
    EXPECT_EQ(st.error().kind(), Kind::CrcMismatch);
  }
  auto short_st = check_record_crc(std::vector<uint8_t>{1, 2, 3});
  EXPECT_EQ(short_st.error().message(), "record too short to carry a CRC");
}

// Builds a record, lets `edit` change the bytes, then fixes the CRC.
std::vector<uint8_t> edited(const Record& rec, const std::function<void(std::vector<uint8_t>&)>& edit) {
  auto bytes = rec.encode();
  edit(bytes);
  // Without the size test, size() - 4 would wrap around for a shorter buffer. Edits that lengthen
  // a record insert before the last four bytes, since those are overwritten here.
  if (bytes.size() >= 4) set_u32(bytes.data() + bytes.size() - 4, base::crc32c(bytes.data(), bytes.size() - 4));
  return bytes;
}

TEST(RecordTest, DecodeRefusals) {
  const Record data{record_type::kMemory, 1, 1, key_n(1), testing::text_body("abc")};
  const Record commit{record_type::kCommit, 1, 1, ObjectKey{}, CommitBody{1, 2}};
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    Kind kind;
    std::string message;
  };
  // Sets only the declared length; an edit that also changes the real size has to do so itself.
  auto with_length = [](std::vector<uint8_t>& b, uint32_t total) { set_u32(b.data() + 1, total); };
  // Each entry must get past the checks that come before its own. 41 is one below the smallest
  // record, and block type 4 and visibility 3 are one above the values the round trip uses. With
  // flag 0x10 set, deleted_at would fill bytes 43 to 50, so a total of 50 ends one byte short of
  // it.
  std::vector<Case> cases = {
      {"five bytes", {0xDB, 0, 0, 0, 0}, Kind::Truncated, "record shorter than fixed framing"},
      {"bad magic", edited(data, [](auto& b) { b[0] = 0xDA; }), Kind::Corrupt, "bad magic byte"},
      {"total 41", edited(data, [&](auto& b) { b.resize(41); with_length(b, 41); }), Kind::Corrupt,
       "total_length too small to be a real record"},
      {"cut off", edited(data, [&](auto& b) { with_length(b, static_cast<uint32_t>(b.size() + 1)); }),
       Kind::Truncated, "record body cut off before total_length"},
      {"type 0", edited(data, [](auto& b) { b[5] = 0; }), Kind::Corrupt, "unknown record_type byte"},
      {"type 9", edited(data, [](auto& b) { b[5] = 9; }), Kind::Corrupt, "unknown record_type byte"},
      {"commit length", edited(commit, [&](auto& b) { b.insert(b.end() - 4, 0); with_length(b, 51); }),
       Kind::Corrupt, "commit record has the wrong length"},
      {"evict payload", edited(data, [](auto& b) { b[5] = record_type::kEvict; }), Kind::Corrupt,
       "evict record carries an unexpected payload"},
      {"block type", edited(data, [](auto& b) { b[39] = 4; }), Kind::Corrupt, "unknown block_type byte"},
      {"visibility", edited(data, [](auto& b) { b[40] = 3; }), Kind::Corrupt, "unknown visibility byte"},
      {"total 42 data", [&] {
         auto b = data.encode();  // no CRC: decoding alone is under test
         b.resize(42);
         // Block type and visibility get valid values so that dict_id is what fails: it takes
         // bytes 41 and 42, and the record ends after byte 41.
         b[39] = 0;
         b[40] = 0;
         with_length(b, 42);
         return b;
       }(),
       Kind::Truncated, "header dict_id"},
      {"deleted_at", edited(data, [&](auto& b) { b[38] |= 0x10; b.resize(50); with_length(b, 50); }),
       Kind::Truncated, "header deleted_at"},
      {"section count", [&] {
         // At 43 bytes the header just fits and the section count at offset 43 is gone. edited()
         // is not used because its CRC would overwrite bytes 39 to 42, block type and visibility
         // among them.
         auto b = data.encode();
         b.resize(43);
         with_length(b, 43);
         return b;
       }(),
       Kind::Truncated, "section_count"},
      {"section kind", edited(data, [](auto& b) { b[44] = 17; }), Kind::Corrupt, "unknown section kind byte"},
      {"section bytes", edited(data, [](auto& b) { b[45] = 100; }), Kind::Truncated, "section bytes"},
      {"trailing", edited(data, [&](auto& b) { b.insert(b.end() - 4, 0); with_length(b, static_cast<uint32_t>(b.size())); }),
       Kind::Corrupt, "record has trailing garbage before its CRC"},
  };
  for (const Case& c : cases) {
    auto r = decode_record(c.bytes);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    // Decoding in place refuses the same bytes in the same words.
    RecordView view;
    auto v = decode_record_view(c.bytes, view);
    ASSERT_FALSE(v.ok()) << c.name;
    EXPECT_EQ(v.error().kind(), c.kind) << c.name;
    EXPECT_EQ(v.error().message(), c.message) << c.name;
  }
}

}  // namespace
}  // namespace tq::store
