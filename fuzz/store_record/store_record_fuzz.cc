// Store record framing over arbitrary bytes: the CRC check, the frame and
// section decoder, the expansion of dictionary-compressed sections (with a
// loaded dictionary, so real zstd frames are reached) and LEB128 reading.
// Each input is tried as it is and once more with its length and CRC made
// to match, so the decoder behind the CRC check is reached too. A record
// that decodes must encode to bytes that decode to the same record.
//
// TQ_FUZZ_SEEDS_OUT=<folder> writes the seed records (made with the real
// encoder and compressor) into the folder and exits.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/crc32c.h"
#include "fuzz/common/fuzz_check.h"
#include "fuzz/common/seed_output.h"
#include "store/coding.h"
#include "store/dictionary.h"
#include "store/record.h"

namespace {

using namespace tq::store;

// The loaded dictionary, the compressor and the compressed seed's header all use this id; if they
// disagreed, that seed's sections could not be expanded.
constexpr uint16_t kDictId = 1;

// A raw-content dictionary: zstd takes any bytes as one.
std::vector<uint8_t> dictionary_bytes() {
  // The text must be the same on each call: the loaded set and the seed compressor each build
  // their own copy, and frames made with one are expanded with the other. Changing it also strands
  // compressed inputs already in a corpus.
  std::string text;
  for (int i = 0; i < 40; ++i) {
    text += "the store keeps memories of meetings, notes and mail; recall finds them by meaning and words. ";
  }
  return {text.begin(), text.end()};
}

const DictionarySet& dictionaries() {
  // Built once and shared by all inputs. A failed insert aborts, because without the dictionary
  // the compressed paths would go untested unnoticed.
  static const DictionarySet set = [] {
    DictionarySet s;
    if (!s.insert(kDictId, dictionary_bytes()).ok()) std::abort();
    return s;
  }();
  return set;
}

// total_length is left out because it describes the bytes a record was read from; check_reencodes
// compares it with the new encoding's size instead.
bool same_record(const Record& a, const Record& b) {
  return a.record_type == b.record_type && a.origin_lsn == b.origin_lsn && a.group_lsn == b.group_lsn &&
         a.key == b.key && a.body == b.body;
}

void check_reencodes(const Record& record) {
  std::vector<uint8_t> again = record.encode();
  TQ_FUZZ_CHECK(check_record_crc(again).ok(), "a re-encoded record fails its own CRC");
  auto decoded = decode_record(again);
  TQ_FUZZ_CHECK(decoded.ok(), "a re-encoded record does not decode");
  TQ_FUZZ_CHECK(same_record(*decoded, record), "a record changed through encode and decode");
  TQ_FUZZ_CHECK(decoded->total_length == again.size(), "total_length differs from the encoded size");
}

// Each stage needs the one before it: CRC, frame, then section expansion. An error at any stage
// ends the pass without a finding, but whatever was accepted up to there has to hold.
void read_record_bytes(const std::vector<uint8_t>& bytes) {
  if (!check_record_crc(bytes).ok()) return;
  auto record = decode_record(bytes);
  if (!record.ok()) return;
  // Less than the buffer is fine, as bytes may follow the record.
  TQ_FUZZ_CHECK(record->total_length <= bytes.size(), "total_length past the buffer");
  check_reencodes(*record);
  auto expanded = decode_sections(record->body, dictionaries());
  if (!expanded.ok()) return;
  if (const DataBody* data = as_data(*expanded)) {
    TQ_FUZZ_CHECK(data->header.dict_id == 0, "expanded sections still name a dictionary");
    for (const Section& s : data->sections) TQ_FUZZ_CHECK(s.kind <= kMaxSectionKind, "unknown section kind kept");
  }
  // The expanded body goes into a copy of the record, so the plain form is put through encode and
  // decode as well as the compressed one checked above.
  Record plain = *record;
  plain.body = std::move(expanded).value();
  // Bodies that are not data, or that have more sections than a record may hold, are not encoded a
  // second time.
  if (const DataBody* data = as_data(plain.body); data && data->sections.size() <= kMaxSectionsPerRecord) {
    check_reencodes(plain);
  }
}

// The same bytes with total_length set to their size and a matching CRC.
std::vector<uint8_t> with_matching_frame(std::vector<uint8_t> bytes) {
  // Nine bytes is the least that holds the leading byte, the four length bytes at offset 1 and the
  // four CRC bytes at the end without overlap.
  if (bytes.size() < 9) return bytes;
  // The length goes in before the CRC, which covers it. For a 100-byte input, 100 is written at
  // offsets 1 to 4, then the CRC of the first 96 bytes at offset 96.
  set_u32(bytes.data() + 1, static_cast<uint32_t>(bytes.size()));
  set_u32(bytes.data() + bytes.size() - 4, tq::base::crc32c(bytes.data(), bytes.size() - 4));
  return bytes;
}

void write_seed(const std::filesystem::path& dir, const std::string& name, const std::vector<uint8_t>& bytes) {
  std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
}

Section text_section(uint8_t kind, std::string_view text) { return Section{kind, {text.begin(), text.end()}}; }

void write_seeds(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  Record memory;
  memory.record_type = record_type::kMemory;
  memory.origin_lsn = memory.group_lsn = 7;
  memory.key = tq::ObjectKey::generate_at(1700000000000);
  DataBody body;
  body.header.vector_eligible = true;
  body.header.block_type = 0;
  body.sections = {text_section(kind_byte(SectionKind::Text), "Met Ana about the quarterly plan."),
                   text_section(kind_byte(SectionKind::Tags), R"(["meeting","plan"])"),
                   Section{kind_byte(SectionKind::Embedding), {0x00, 0x3c, 0x00, 0xbc}},
                   Section{kind_byte(SectionKind::Partition), std::vector<uint8_t>(16, 0)}};
  memory.body = body;
  write_seed(dir, "memory", memory.encode());

  // Copying the memory record keeps its type, key and LSNs, so only the body differs: a deleted
  // header with no sections.
  Record tombstone = memory;
  DataBody dead;
  dead.header.deleted = true;
  dead.header.deleted_at = 1700000005000;
  dead.header.reserved_04 = true;
  tombstone.body = dead;
  write_seed(dir, "tombstone", tombstone.encode());

  Record commit;
  commit.record_type = record_type::kCommit;
  commit.origin_lsn = commit.group_lsn = 7;
  commit.body = CommitBody{2, 0x12345678};
  write_seed(dir, "commit", commit.encode());

  Record evict;
  evict.record_type = record_type::kEvict;
  evict.key = memory.key;
  evict.body = EvictBody{};
  write_seed(dir, "evict", evict.encode());

  auto compressor = SectionCompressor::create(kDictId, dictionary_bytes(), 3);
  if (!compressor.ok()) std::abort();
  Record packed = memory;
  DataBody packed_body = body;
  packed_body.header.dict_id = kDictId;
  // Sections are compressed one by one, and the header's dict_id is what tells decode_sections
  // which dictionary expands them.
  for (Section& s : packed_body.sections) s = compress_section(**compressor, s).value();
  packed.body = packed_body;
  write_seed(dir, "compressed", packed.encode());

  Record dict;
  dict.record_type = record_type::kDictionary;
  dict.body = dictionary_record_body(2, dictionary_bytes());
  write_seed(dir, "dictionary", dict.encode());

  // Nine bytes with the continuation bit set carry 63 bits and the last byte adds one more, so
  // this is the longest encoding of a 64-bit value and meets the ten-byte bound exactly.
  std::vector<uint8_t> varint = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01};
  write_seed(dir, "varint", varint);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // libFuzzer calls this once before the first input, so the dictionary is also built before any
  // input is timed.
  tq::fuzz::write_seeds_if_asked(write_seeds);
  (void)dictionaries();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  read_record_bytes(bytes);
  read_record_bytes(with_matching_frame(bytes));

  size_t pos = 0;
  auto varint = read_varint(bytes, &pos);
  if (varint.ok()) {
    TQ_FUZZ_CHECK(pos >= 1 && pos <= 10 && pos <= size, "a varint read past its ten bytes or the buffer");
    std::vector<uint8_t> shortest;
    put_varint(shortest, *varint);
    // The sizes may differ because LEB128 allows padding: 0x80 0x00 stands for zero in two bytes,
    // while the shortest form takes one.
    TQ_FUZZ_CHECK(shortest.size() <= pos, "a varint's shortest form is longer than what was read");
  }
  return 0;
}
