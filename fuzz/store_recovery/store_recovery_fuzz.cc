// Recovery at open over a store folder made from the input: up to three
// segment files, optionally a checkpoint and a compaction intent, written
// into a scratch folder; then the open-time clean-up (scan_store_dir) and
// open_checkpoint_state, which reads every one of those files: segment
// headers, record scans, the torn-span and length probes after a tear,
// checkpoints, intents, and the torn copies it writes.
//
// Input: a mode byte (bit 0: repair the CRC of every record a walk frames;
// bit 1: make each segment header name its file's id; bit 2: a checkpoint
// follows the segments; bit 3: a compaction intent follows), a count byte
// (segments, 0 to 3), then per segment an id step byte and the file as a
// length-prefixed piece, then the checkpoint's and the intent's pieces.
//
// What must hold: a refused folder keeps every segment's bytes and gets no
// torn copy; an accepted folder opens a second time the same way with no
// further loss; each torn copy holds the bytes cut off; and without a
// checkpoint every index entry reads back as a record of its key.
//
// TQ_FUZZ_SEEDS_OUT=<folder> writes the seeds and exits.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz/common/byte_reader.h"
#include "fuzz/common/fuzz_check.h"
#include "fuzz/common/seed_output.h"
#include "fuzz/common/scratch_folder.h"
#include "fuzz/common/store_seeds.h"
#include "store/checkpoint.h"
#include "store/file_names.h"
#include "store/recovery.h"
#include "store/segment_file.h"
#include "store/segment_reader.h"

namespace {

using namespace tq::store;
namespace sfs = std::filesystem;
using Files = std::map<std::string, std::vector<uint8_t>>;

enum Mode : uint8_t {
  kRepairCrcs = 1,
  kMatchIds = 2,
  kWithCheckpoint = 4,
  kWithIntent = 8,
};

std::vector<uint8_t> read_all(const sfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Files folder_files(const sfs::path& dir) {
  Files files;
  for (const auto& entry : sfs::directory_iterator(dir)) {
    if (entry.is_regular_file()) files[entry.path().filename().string()] = read_all(entry.path());
  }
  return files;
}

void write_file(const sfs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool is_segment_name(const std::string& name) { return parse_numbered_file_name(name, kSegmentSuffix).has_value(); }

// The folder the input describes; returns whether it holds a checkpoint.
bool build_folder(tq::fuzz::ByteReader& in, const sfs::path& dir) {
  const uint8_t mode = in.byte();
  const int segments = in.byte() % 4;
  uint64_t id = 0;
  for (int i = 0; i < segments; ++i) {
    id += 1 + in.byte() % 3;
    std::string_view piece = in.piece();
    std::vector<uint8_t> bytes(piece.begin(), piece.end());
    if ((mode & kMatchIds) && bytes.size() >= kSegmentHeaderBytes) {
      for (int b = 0; b < 8; ++b) bytes[24 + b] = static_cast<uint8_t>(id >> (8 * b));
    }
    if (mode & kRepairCrcs) tq::fuzz::repair_record_crcs(bytes, kSegmentHeaderBytes);
    write_file(segment_file_path(dir, id), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  if (mode & kWithCheckpoint) write_file(checkpoint_file_path(dir, 1), in.piece());
  if (mode & kWithIntent) {
    const uint64_t output = 1 + in.byte() % 4;
    write_file(dir / numbered_file_name(output, kIntentSuffix), in.piece());
  }
  return (mode & kWithCheckpoint) != 0;
}

void check_refused(const Files& before, const Files& after) {
  for (const auto& [name, bytes] : after) {
    TQ_FUZZ_CHECK(name.find(std::string(kTornSuffix)) == std::string::npos, "a refused open left a torn copy");
    if (!is_segment_name(name)) continue;
    auto was = before.find(name);
    TQ_FUZZ_CHECK(was != before.end() && was->second == bytes, "a refused open changed a segment file");
  }
}

void check_losses(const sfs::path& dir, const Files& before, const RecoveryResult& result) {
  for (const RecoveryLoss& loss : result.losses) {
    const auto original = before.find(segment_file_path(dir, loss.segment_id).filename().string());
    TQ_FUZZ_CHECK(original != before.end(), "a loss names a segment that was not there");
    const std::vector<uint8_t>& bytes = original->second;
    TQ_FUZZ_CHECK(loss.offset <= bytes.size() && loss.bytes_discarded == bytes.size() - loss.offset,
                  "a loss does not span the cut-off tail");
    const std::vector<uint8_t> copy = read_all(loss.torn_copy);
    TQ_FUZZ_CHECK(copy.size() == loss.bytes_discarded &&
                      std::equal(copy.begin(), copy.end(), bytes.begin() + static_cast<ptrdiff_t>(loss.offset)),
                  "a torn copy does not hold the bytes cut off");
    TQ_FUZZ_CHECK(loss.valid_records_discarded > 0, "a loss was reported for a torn partial record alone");
  }
}

// Every entry replayed from the log names a record of its key.
void check_index_locations(const sfs::path& dir, const RecoveryResult& result) {
  for (const auto& [key, entry] : result.key_index.entries()) {
    auto file = open_segment_file(dir, entry.segment_id, tq::store::FileSystem::real());
    TQ_FUZZ_CHECK(file.ok(), "an index entry names a segment that is gone");
    auto length = (*file)->length();
    TQ_FUZZ_CHECK(length.ok(), "a segment's length could not be read");
    auto record = read_one(**file, *length, entry.segment_id, entry.offset);
    TQ_FUZZ_CHECK(record.ok(), "an index entry does not name a record");
    TQ_FUZZ_CHECK(record->record.key == key && record->record.record_type == entry.record_type,
                  "an index entry names another key's record");
  }
}

void check_reopens(const sfs::path& dir, const RecoveryResult& first) {
  auto second = open_checkpoint_state(dir, tq::store::FileSystem::real());
  TQ_FUZZ_CHECK(second.ok(), "a folder recovery accepted is refused when opened again");
  TQ_FUZZ_CHECK(second->losses.empty(), "a second open cut more bytes off");
  TQ_FUZZ_CHECK(second->key_index.entries() == first.key_index.entries(),
                "a second open built another key index");
}

void write_seeds(const sfs::path& dir) {
  using tq::fuzz::concat;
  using tq::fuzz::memory_record;
  using tq::fuzz::segment_header_bytes;
  using tq::fuzz::write_group;
  auto piece = [](const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> out = {static_cast<uint8_t>(bytes.size()), static_cast<uint8_t>(bytes.size() >> 8)};
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
  };
  auto g1 = write_group(1, {memory_record(1, 1, "alpha"), memory_record(1, 2, "beta")});
  auto g2 = write_group(2, {memory_record(2, 3, "gamma")});
  auto g3 = write_group(3, {memory_record(3, 1, "alpha again")});
  auto seg1 = concat({segment_header_bytes(1), g1, g2});
  auto seg2 = concat({segment_header_bytes(2), g3});
  tq::fuzz::write_seed_file(dir / "clean_two_segments", concat({{0x00, 2, 0}, piece(seg1), {0}, piece(seg2)}));

  auto torn = seg2;
  torn.resize(torn.size() - 20);
  tq::fuzz::write_seed_file(dir / "torn_tail", concat({{0x00, 2, 0}, piece(seg1), {0}, piece(torn)}));

  // A torn record followed by complete records of no committed group.
  auto half = memory_record(4, 9, "cut short").encode();
  half.resize(half.size() / 2);
  auto members = write_group(4, {memory_record(4, 5, "kept in the copy"), memory_record(4, 6, "also")});
  members.resize(members.size() - 50);
  tq::fuzz::write_seed_file(dir / "torn_with_records",
                            concat({{0x00, 1, 0}, piece(concat({segment_header_bytes(1), g1, half, members}))}));

  // A damaged length in the middle of committed data.
  auto damaged = concat({segment_header_bytes(1), g1, g2});
  damaged[41 + 1] = 0xff;
  tq::fuzz::write_seed_file(dir / "damaged_length", concat({{0x00, 1, 0}, piece(damaged)}));

  // A checkpoint of the first segment's end, then one more group.
  const tq::fuzz::ScratchFolder scratch("recovery-seed");
  std::vector<std::pair<tq::ObjectKey, IndexEntry>> entries;
  tq::ObjectKey k1, k2, k3;
  k1.bytes.fill(1);
  k2.bytes.fill(2);
  k3.bytes.fill(3);
  entries.emplace_back(k1, IndexEntry{1, 1, 41, 1, false});
  entries.emplace_back(k2, IndexEntry{1, 1, 41 + memory_record(1, 1, "alpha").encode().size(), 1, false});
  entries.emplace_back(k3, IndexEntry{2, 1, 41 + g1.size(), 1, false});
  const uint64_t seg1_end = 41 + g1.size() + g2.size();
  std::vector<uint64_t> live = {1, 2};
  auto cp = write_checkpoint(scratch.path(), 1, seg1_end, 2, live, {}, CheckpointEntries(entries), tq::store::FileSystem::real());
  if (!cp.ok()) std::abort();
  tq::fuzz::write_seed_file(dir / "checkpoint",
                            concat({{0x04, 2, 0}, piece(seg1), {0}, piece(seg2), piece(read_all(cp->path))}));

  // An unpublished compaction output whose intent proves its inputs exist.
  auto output = concat({segment_header_bytes(3, SegmentKind::kCompactionOutput), g1});
  std::string intent = R"({"output_segment_id":3,"input_segment_ids":[1,2]})";
  tq::fuzz::write_seed_file(dir / "compaction_output",
                            concat({{0x08, 3, 0}, piece(seg1), {0}, piece(seg2), {0}, piece(output), {2},
                                    piece(std::vector<uint8_t>(intent.begin(), intent.end()))}));
  tq::fuzz::write_seed_file(dir / "short_segment", concat({{0x00, 2, 0}, piece(seg1), {0}, piece({'T', 'Q'})}));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tq::fuzz::write_seeds_if_asked(write_seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const tq::fuzz::ScratchFolder folder("recovery");
  const sfs::path& dir = folder.path();
  tq::fuzz::ByteReader in(data, size);
  const bool with_checkpoint = build_folder(in, dir);

  if (!scan_store_dir(dir, tq::store::FileSystem::real()).ok()) return 0;
  const Files before = folder_files(dir);
  auto result = open_checkpoint_state(dir, tq::store::FileSystem::real());
  if (!result.ok()) {
    evict_store_handles(dir);
    if (result.error().kind() == tq::EngineError::Kind::RecoveryRequired ||
        result.error().kind() == tq::EngineError::Kind::RequiresNewerEngine) {
      check_refused(before, folder_files(dir));
    }
    return 0;
  }
  check_losses(dir, before, *result);
  if (!with_checkpoint) check_index_locations(dir, *result);
  check_reopens(dir, *result);
  evict_store_handles(dir);
  return 0;
}
