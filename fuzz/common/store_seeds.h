// Seed material for the store's fuzz targets, made with the store's own
// encoders: a segment header, write groups of real records (members and
// their commit record, as the write log frames them), and the CRC repair
// that lets a mutated input get past the CRC check.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/crc32c.h"
#include "store/coding.h"
#include "store/record.h"
#include "store/segment_file.h"

namespace tq::fuzz {

inline std::vector<uint8_t> segment_header_bytes(uint64_t segment_id,
                                                 store::SegmentKind kind = store::SegmentKind::kForeground) {
  store::SegmentHeader header;
  header.segment_id = segment_id;
  header.embedding_dim = 4;
  header.created_unix_ms = 1700000000000;
  header.kind = kind;
  auto encoded = header.encode();
  return {encoded.begin(), encoded.end()};
}

inline store::Record memory_record(uint64_t lsn, uint8_t key_byte, std::string_view text) {
  store::Record r;
  r.record_type = store::record_type::kMemory;
  r.origin_lsn = r.group_lsn = lsn;
  r.key.bytes.fill(key_byte);
  store::DataBody body;
  body.header.vector_eligible = true;
  body.header.block_type = 0;
  body.sections.push_back(store::Section{kind_byte(store::SectionKind::Text), {text.begin(), text.end()}});
  r.body = body;
  return r;
}

// The members and their commit record, framed back to back.
inline std::vector<uint8_t> write_group(uint64_t lsn, const std::vector<store::Record>& members) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> trailers;
  for (store::Record member : members) {
    member.origin_lsn = member.group_lsn = lsn;
    std::vector<uint8_t> framed = member.encode();
    trailers.insert(trailers.end(), framed.end() - 4, framed.end());
    out.insert(out.end(), framed.begin(), framed.end());
  }
  store::Record commit;
  commit.record_type = store::record_type::kCommit;
  commit.origin_lsn = commit.group_lsn = lsn;
  commit.body = store::CommitBody{static_cast<uint32_t>(members.size()),
                                  base::crc32c(trailers.data(), trailers.size())};
  std::vector<uint8_t> framed = commit.encode();
  out.insert(out.end(), framed.begin(), framed.end());
  return out;
}

// Rewrites the CRC of every record that a walk from `offset` frames inside
// the bytes, so that only the mutated fields, not their checksums, decide
// what the reader makes of them.
inline void repair_record_crcs(std::vector<uint8_t>& bytes, size_t offset) {
  size_t pos = offset;
  while (pos + 5 <= bytes.size() && bytes[pos] == store::kRecordMagic) {
    const uint32_t total = store::get_u32(bytes.data() + pos + 1);
    if (total < 9 || total > bytes.size() - pos) return;
    store::set_u32(bytes.data() + pos + total - 4, base::crc32c(bytes.data() + pos, total - 4));
    pos += total;
  }
}

inline void write_seed_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) std::abort();
}

inline std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace tq::fuzz
