// Compaction throughput: a store of 20,000 one-kibibyte memories, half of
// them overwritten, is compacted whole (every sealed segment rewritten into
// one output and published through a checkpoint). Beside it, the floor: the
// same segment files copied into one new file with large reads, writes and
// one flush. Each line reports the bytes and records moved per second.
// Files go under $TQ_BENCH_DIR (default: the current folder).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "store/compaction.h"
#include "store/segment_file.h"

namespace {

namespace fs = std::filesystem;
using namespace tq::store;

constexpr uint64_t kRecords = 20000;
// The first pass over the keys makes 200 groups, the second, over half of them, 100.
constexpr uint64_t kCompactedGroupMembers = 100;
constexpr size_t kCompactedTextBytes = 1024;

// Records carry no section documents here.
class NoDocuments final : public RecordDocuments {
 public:
  // Empty answers fit the data, since body_for writes a Text section and nothing else.
  std::optional<SourceKey> chunk_provenance(std::span<const uint8_t>) const override { return std::nullopt; }
  std::optional<SourceKey> source_provenance(std::span<const uint8_t>) const override { return std::nullopt; }
  std::optional<tq::ObjectKey> memory_group_id(std::span<const uint8_t>) const override { return std::nullopt; }
  std::vector<EdgeRef> decode_edges(std::span<const uint8_t>) const override { return {}; }
  std::vector<uint8_t> encode_edges(const std::vector<EdgeRef>&) const override { return {}; }
};

// Returns an empty folder: leftovers of the same name are deleted first. The process id in the
// path keeps runs at the same time apart.
fs::path scratch(const std::string& name) {
  const char* env = std::getenv("TQ_BENCH_DIR");
  fs::path base = env && *env ? fs::path(env) : fs::current_path();
  fs::path dir = base / ("tq_bench_compaction." + std::to_string(current_process_id())) / name;
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  return dir;
}

// Deletes the parent, the whole folder of this process, so no other scratch folder may be in use
// at that point.
void remove_scratch(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir.parent_path(), ec);
}

// The number is stored big-endian in bytes 8 to 15, so keys sort bytewise in the order of n: 258
// puts 1 in byte 14 and 2 in byte 15.
tq::ObjectKey compacted_key_for(uint64_t n) {
  tq::ObjectKey k;
  k.bytes[0] = 1;
  for (int i = 0; i < 8; ++i) k.bytes[static_cast<size_t>(8 + i)] = static_cast<uint8_t>(n >> (8 * (7 - i)));
  return k;
}

DataBody body_for(uint64_t n, uint64_t version) {
  std::string text = "memory " + std::to_string(n) + " version " + std::to_string(version) + ": ";
  while (text.size() < kCompactedTextBytes) text += "the quick brown fox jumps over the lazy dog; ";
  // The loop overshoots, and this cuts every text to exactly 1024 bytes, so versions differ in
  // content but not in size.
  text.resize(kCompactedTextBytes);
  DataBody body;
  body.header.block_type = 0;
  body.sections.push_back(Section{kind_byte(SectionKind::Text), {text.begin(), text.end()}});
  return body;
}

// The writer is optional so that a benchmark can destroy it before deleting the folder it writes
// to.
struct BuiltStore {
  std::optional<Writer> writer;
  KeyIndex index;
};

// Every key written once, every other key written again, all sealed.
bool build_store(const fs::path& dir, BuiltStore& out) {
  auto writer = Writer::create_new(dir, {}, 768, kDefaultSegmentSizeLimit, 0, tq::store::FileSystem::real());
  if (!writer.ok()) return false;
  auto write = [&](uint64_t first, uint64_t step, uint64_t version) {
    // Only the inner loop advances n. With step 2 the first group holds keys 0, 2, up to 198.
    for (uint64_t n = first; n < kRecords;) {
      GroupBuilder group;
      for (uint64_t m = 0; m < kCompactedGroupMembers && n < kRecords; ++m, n += step)
        group.add(record_type::kMemory, compacted_key_for(n), body_for(n, version));
      auto done = writer->commit(std::move(group));
      if (!done.ok()) return false;
      // The writer is not given the index, so each commit's locations are entered here.
      for (const MemberLocation& at : done->locations)
        out.index.insert(at.key, IndexEntry{done->lsn, at.segment_id, at.offset, at.record_type, at.deleted});
    }
    return true;
  };
  // The order matters: version 2 of the even keys has to follow version 1. That makes 30,000
  // records, 10,000 of them superseded. The roll then seals the last segment, so that its records
  // can be compacted too.
  if (!write(0, 1, 1) || !write(0, 2, 2) || !writer->force_roll().ok()) return false;
  out.writer.emplace(std::move(writer).value());
  return true;
}

void BM_CompactWholeStore(benchmark::State& state) {
  NoDocuments documents;
  uint64_t bytes = 0, records = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = scratch("store");
    // Compaction changes the store, so each iteration builds a new one with the clock stopped.
    BuiltStore store;
    if (!build_store(dir, store)) {
      state.SkipWithError("could not build the store");
      return;
    }
    CompactionRequest request;
    // Has to match the 768 given to the writer in build_store.
    request.embedding_dim = 768;
    PlanningContext context;
    context.documents = &documents;
    context.use_in_memory = true;
    context.fsys = &FileSystem::real();
    state.ResumeTiming();
    auto published = compact_segments(dir, *store.writer, store.index, request, context);
    state.PauseTiming();
    // A successful result can still be empty, meaning nothing was compacted. That counts as an
    // error, as the rate would describe no work.
    if (!published.ok() || !*published) {
      state.SkipWithError(published.ok() ? "nothing compacted" : published.error().to_string().c_str());
      return;
    }
    bytes += (*published)->bytes_relocated;
    records += (*published)->records_relocated;
    store.writer.reset();
    remove_scratch(dir);
    // The next iteration begins by pausing, so the clock has to be running when this one ends.
    state.ResumeTiming();
  }
  // kIsRate divides the sum over all iterations by the measured time, which excludes the paused
  // parts.
  state.counters["bytes_per_s"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kIsRate);
  state.counters["records_per_s"] = benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
}

// The floor: the sealed segment files copied byte for byte into one file.
void BM_RawCopyFloor(benchmark::State& state) {
  uint64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = scratch("store");
    BuiltStore store;
    if (!build_store(dir, store)) {
      state.SkipWithError("could not build the store");
      return;
    }
    // Listed before copy.bin exists and outside the measured time.
    auto ids = list_segment_files(dir, tq::store::FileSystem::real());
    state.ResumeTiming();
    auto out = FileSystem::real().open_writable(dir / "copy.bin", OpenMode::kCreateNew);
    uint64_t offset = 0;
    std::vector<uint8_t> buf(1 << 20);
    for (uint64_t id : *ids) {
      // After the roll the active segment is not one of the sealed files, so it is left out.
      if (id == store.writer->active_segment_id()) continue;
      auto in = open_segment_file(dir, id, tq::store::FileSystem::real());
      // `pos` restarts with each segment while `offset` runs on, so the copies lie end to end:
      // after a 3 MiB segment the next starts at 3 MiB. A read of 0 bytes marks the end of a file.
      for (uint64_t pos = 0;;) {
        auto got = (*in)->read_at(pos, buf.data(), buf.size());
        if (!got.ok() || *got == 0) break;
        if (!write_all_at(**out, offset, std::span<const uint8_t>(buf.data(), *got)).ok()) break;
        pos += *got;
        offset += *got;
      }
    }
    (void)(*out)->sync();
    state.PauseTiming();
    // Counts whole files, superseded records included, whereas the compaction case counts the
    // bytes it reports as relocated.
    bytes += offset;
    store.writer.reset();
    remove_scratch(dir);
    state.ResumeTiming();
  }
  state.counters["bytes_per_s"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kIsRate);
}

// Wall time is used because waiting for the disk takes no CPU time. The count is fixed at 3, as
// every iteration also has to write a whole store outside the measured time.
BENCHMARK(BM_CompactWholeStore)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawCopyFloor)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
