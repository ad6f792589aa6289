// Checkpoint files over arbitrary bytes: Checkpoint::parse, tried as the
// bytes are and once more with a matching CRC so the body's fields are
// reached. A checkpoint that parses must come back the same when written
// with write_checkpoint and read with read_newest_checkpoint, and a damaged
// count must not make the reader reserve more than the file could hold.
//
// TQ_FUZZ_SEEDS_OUT=<folder> writes the seeds and exits.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <vector>

#include "base/crc32c.h"
#include "fuzz/common/fuzz_check.h"
#include "fuzz/common/seed_output.h"
#include "fuzz/common/scratch_folder.h"
#include "fuzz/common/store_seeds.h"
#include "store/checkpoint.h"
#include "store/coding.h"

namespace {

using namespace tq::store;

// The CRC sits in the last four bytes and covers everything before them, so a 50-byte input gets
// the CRC of its first 46 bytes written at offset 46. Shorter inputs than the CRC itself come back
// unchanged, because size - 4 would wrap.
std::vector<uint8_t> with_matching_crc(std::vector<uint8_t> bytes) {
  if (bytes.size() < 4) return bytes;
  set_u32(bytes.data() + bytes.size() - 4, tq::base::crc32c(bytes.data(), bytes.size() - 4));
  return bytes;
}

// A repeated key keeps its last entry, so a map smaller than the entry list shows that the list
// had duplicates.
std::map<tq::ObjectKey, IndexEntry> by_key(const Checkpoint& cp) {
  std::map<tq::ObjectKey, IndexEntry> out;
  for (const auto& [key, entry] : cp.entries) out[key] = entry;
  return out;
}

void check_round_trip(const Checkpoint& cp) {
  // The writer takes one entry per key, as a key index holds them.
  std::map<tq::ObjectKey, IndexEntry> entries = by_key(cp);
  // Three entries under two keys make a map of two; such a checkpoint is left out of the round
  // trip, since the writer could not give the third entry back.
  if (entries.size() != cp.entries.size()) return;
  const tq::fuzz::ScratchFolder folder("checkpoint");
  std::vector<std::pair<tq::ObjectKey, IndexEntry>> list(entries.begin(), entries.end());
  auto written = write_checkpoint(folder.path(), cp.active_segment_id, cp.active_offset, cp.lsn, cp.live_segments,
                                  cp.retired_segments, CheckpointEntries(list), tq::store::FileSystem::real());
  TQ_FUZZ_CHECK(written.ok(), "a parsed checkpoint could not be written");
  auto read = read_newest_checkpoint(folder.path(), tq::store::FileSystem::real());
  TQ_FUZZ_CHECK(read.ok() && read->has_value(), "a written checkpoint does not read back");
  const Checkpoint& back = (*read)->checkpoint;
  // Entries are compared as maps, so their order in the file does not matter, while the two
  // segment lists must match element by element.
  TQ_FUZZ_CHECK(back.active_segment_id == cp.active_segment_id && back.active_offset == cp.active_offset &&
                    back.lsn == cp.lsn && back.live_segments == cp.live_segments &&
                    back.retired_segments == cp.retired_segments && by_key(back) == entries,
                "a checkpoint changed through write and read");
}

// A parse error is an accepted answer. Only a checkpoint that parses has its sizes, version and
// round trip checked.
void read_checkpoint_bytes(const std::vector<uint8_t>& bytes) {
  auto cp = Checkpoint::parse(bytes);
  if (!cp.ok()) return;
  // Counts what the parsed lists must have taken up in the input: two live and three retired
  // segments account for 8 * 5 = 40 bytes, plus kCheckpointEntryBytes for each entry. A count
  // larger than the bytes behind it would break the check that follows.
  const size_t stated = 8 * (cp->live_segments.size() + cp->retired_segments.size()) +
                        kCheckpointEntryBytes * cp->entries.size();
  TQ_FUZZ_CHECK(stated + 46 <= bytes.size(), "a checkpoint holds more than its bytes");
  TQ_FUZZ_CHECK(cp->format_version == kCheckpointFormatVersion, "a checkpoint of another version parsed");
  check_round_trip(*cp);
}

// Seeds come from the real writer, so they follow the format when it changes. The file is copied
// into memory, and the result does not depend on the scratch folder.
std::vector<uint8_t> checkpoint_bytes(const std::vector<uint64_t>& live, const std::vector<uint64_t>& retired,
                                      size_t entries) {
  const tq::fuzz::ScratchFolder folder("checkpoint-seed");
  std::vector<std::pair<tq::ObjectKey, IndexEntry>> list;
  for (size_t i = 0; i < entries; ++i) {
    tq::ObjectKey key;
    // Fills the whole key with one byte, which keeps keys distinct for up to 256 entries; after
    // that the cast repeats them.
    key.bytes.fill(static_cast<uint8_t>(i + 1));
    list.emplace_back(key, IndexEntry{10 + i, 1 + i % 2, 41 + 100 * i, static_cast<uint8_t>(1 + i % 8), i % 3 == 0});
  }
  auto written = write_checkpoint(folder.path(), 2, 900, 12, live, retired, CheckpointEntries(list), tq::store::FileSystem::real());
  if (!written.ok()) std::abort();
  std::ifstream in(written->path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_seeds(const std::filesystem::path& dir) {
  tq::fuzz::write_seed_file(dir / "empty_index", checkpoint_bytes({1}, {}, 0));
  tq::fuzz::write_seed_file(dir / "three_entries", checkpoint_bytes({1, 2}, {}, 3));
  tq::fuzz::write_seed_file(dir / "compaction", checkpoint_bytes({4, 5}, {1, 2, 3}, 2));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tq::fuzz::write_seeds_if_asked(write_seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  read_checkpoint_bytes(bytes);
  // The second pass works on its own copy with the CRC replaced, so a mutation that spoils the
  // checksum still reaches the parser's later checks.
  read_checkpoint_bytes(with_matching_crc(bytes));
  return 0;
}
