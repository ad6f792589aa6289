// Segment scanning over one segment file held in memory: the header parser,
// the scan that stops at the first torn or corrupt record (with and without
// skipping damaged records), and reading each record found again by its
// location. Input: one mode byte (bit 0: repair the CRC of every record a
// walk frames, so mutations reach the decoder; bit 1: start the scan at an
// offset taken from the next two bytes, as a checkpoint's position would),
// then the file's bytes.
//
// What must hold: the records of a scan lie back to back from its start, a
// clean end is the end of the file, each record reads back the same by its
// location, and a scan that may skip damaged records agrees with the strict
// one up to the first damaged record.
//
// TQ_FUZZ_SEEDS_OUT=<folder> writes the seeds and exits.
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "fuzz/common/byte_reader.h"
#include "fuzz/common/fuzz_check.h"
#include "fuzz/common/seed_output.h"
#include "fuzz/common/memory_file.h"
#include "fuzz/common/store_seeds.h"
#include "store/segment_reader.h"
#include "store/segment_scan.h"

namespace {

using namespace tq::store;
using tq::fuzz::concat;
using tq::fuzz::memory_record;
using tq::fuzz::segment_header_bytes;
using tq::fuzz::write_group;

constexpr uint64_t kSegmentId = 3;

struct Scan {
  SegmentScanEnd end;
  std::vector<SegmentRecord> records;
  std::vector<DamagedRecord> damaged;
};

Scan scan(const tq::fuzz::MemoryFile& file, uint64_t from, bool skip) {
  Scan s;
  auto end = scan_segment_file(file, file.bytes().size(), kSegmentId, from, skip, s.records, s.damaged);
  TQ_FUZZ_CHECK(end.ok(), "a scan of a file in memory failed to read it");
  s.end = *end;
  return s;
}

void check_strict(const tq::fuzz::MemoryFile& file, uint64_t from, const Scan& s) {
  const uint64_t length = file.bytes().size();
  uint64_t expected = from;
  for (const SegmentRecord& r : s.records) {
    TQ_FUZZ_CHECK(r.offset == expected, "records of a scan do not lie back to back");
    TQ_FUZZ_CHECK(r.bytes.size() == r.record.total_length, "a record's bytes differ from its length");
    TQ_FUZZ_CHECK(std::equal(r.bytes.begin(), r.bytes.end(), file.bytes().begin() + static_cast<ptrdiff_t>(r.offset)),
                  "a record's bytes differ from the file");
    auto again = read_one(file, length, kSegmentId, r.offset);
    TQ_FUZZ_CHECK(again.ok(), "a scanned record does not read by its location");
    TQ_FUZZ_CHECK(again->bytes == r.bytes && again->record.body == r.record.body,
                  "a record read by location differs from the scan's");
    expected += r.record.total_length;
  }
  TQ_FUZZ_CHECK(s.damaged.empty(), "a strict scan skipped a record");
  if (s.end.state == SegmentScanEnd::State::kClean) {
    TQ_FUZZ_CHECK(expected >= length, "a scan ended clean before the end of the file");
  } else {
    TQ_FUZZ_CHECK(s.end.offset == expected, "a scan stopped somewhere else than after its last record");
  }
}

void check_tolerant(const Scan& strict, const Scan& tolerant) {
  if (tolerant.damaged.empty()) {
    TQ_FUZZ_CHECK(tolerant.records.size() == strict.records.size() && tolerant.end.state == strict.end.state &&
                      tolerant.end.offset == strict.end.offset,
                  "skipping nothing changed the scan");
    return;
  }
  TQ_FUZZ_CHECK(tolerant.records.size() >= strict.records.size(), "a tolerant scan found fewer records");
  for (size_t i = 0; i < strict.records.size(); ++i) {
    TQ_FUZZ_CHECK(tolerant.records[i].offset == strict.records[i].offset, "a tolerant scan read other records");
  }
  TQ_FUZZ_CHECK(tolerant.damaged.front().offset == strict.end.offset,
                "the first damaged record is not where the strict scan stopped");
}

void write_seeds(const std::filesystem::path& dir) {
  auto group = write_group(5, {memory_record(5, 1, "first memory"), memory_record(5, 2, "second memory")});
  auto second = write_group(6, {memory_record(6, 3, "third")});
  auto file = concat({segment_header_bytes(kSegmentId), group, second});
  tq::fuzz::write_seed_file(dir / "two_groups", concat({{0x00}, file}));
  tq::fuzz::write_seed_file(dir / "two_groups_repair", concat({{0x01}, file}));
  auto torn = file;
  torn.resize(torn.size() - 7);
  tq::fuzz::write_seed_file(dir / "torn_tail", concat({{0x00}, torn}));
  auto zeros = concat({file, std::vector<uint8_t>(300, 0)});
  tq::fuzz::write_seed_file(dir / "zero_tail", concat({{0x00}, zeros}));
  auto damaged = file;
  damaged[41 + 50] ^= 0x40;
  tq::fuzz::write_seed_file(dir / "crc_damage", concat({{0x00}, damaged}));
  const uint16_t second_at = static_cast<uint16_t>(41 + group.size());
  tq::fuzz::write_seed_file(
      dir / "from_position",
      concat({{0x02, static_cast<uint8_t>(second_at), static_cast<uint8_t>(second_at >> 8)}, file}));
  tq::fuzz::write_seed_file(dir / "header_only", concat({{0x00}, segment_header_bytes(kSegmentId)}));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tq::fuzz::write_seeds_if_asked(write_seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tq::fuzz::ByteReader in(data, size);
  const uint8_t mode = in.byte();
  const uint16_t position = (mode & 2) ? in.u16() : 0;
  std::string_view rest = in.rest();
  std::vector<uint8_t> bytes(rest.begin(), rest.end());

  (void)SegmentHeader::parse(bytes);
  const uint64_t header = std::min<uint64_t>(kSegmentHeaderBytes, bytes.size());
  const uint64_t from = (mode & 2) ? header + position % (bytes.size() - header + 1) : header;
  if (mode & 1) tq::fuzz::repair_record_crcs(bytes, static_cast<size_t>(from));
  const tq::fuzz::MemoryFile file(std::move(bytes));

  const Scan strict = scan(file, from, false);
  check_strict(file, from, strict);
  check_tolerant(strict, scan(file, from, true));

  // Reads by location at offsets no scan vouches for must fail cleanly.
  if (file.bytes().size() > 0) (void)read_one(file, file.bytes().size(), kSegmentId, position % file.bytes().size());
  return 0;
}
