// Hot and cold placement: the plan, its settings, the two placement files,
// the summary, and the warranted check of a compaction pass.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/crc32c.h"
#include "store/coding.h"
#include "store/compaction_warranted.h"
#include "store/placement_files.h"
#include "store/placement_plan.h"
#include "store/placement_settings.h"
#include "store_upkeep_util.h"

namespace tq::store {
namespace {

using testing::key_n;
using testing::kDayMs;
using testing::Memory;
using testing::MiniStore;

// A fixed clock for the whole file, passed in wherever a time is needed, so ages come out exact.
// It lies later than the times in keys made by key_n, which start near 1700000000000.
constexpr uint64_t kNow = 1800000000000ull;

// Builds a key whose embedded time is ms, which placement falls back on for a key without reads.
// Only the last random byte is set, so two keys of the same millisecond differ by tag alone: a tag
// must not be reused for one time within a test.
ObjectKey key_at(uint64_t ms, uint8_t tag) {
  std::array<uint8_t, 10> random{};
  random[9] = tag;
  return ObjectKey::from_parts(ms, random);
}

PlacementSettings local_settings() { return PlacementSettings{}; }

// The expected values follow one sum: reads beyond the first, plus a recency share that falls from
// 1 to 0 across the window. With a window of 7 days, two reads with the last 3 days ago give 1 +
// (1 - 3/7) = 1 + 4/7. After 8 days the share is 0 and not negative, and a time in the future is
// held at 1.
TEST(PlacementPlanTest, TemperatureFromReadsAndRecency) {
  const ObjectKey key = key_at(kNow - 100 * kDayMs, 1);
  struct Case {
    const char* name;
    std::optional<AccessStat> stat;
    double temperature;
  };
  const Case cases[] = {
      {"never tracked, made 100 days ago", std::nullopt, 0.0},
      {"never read, made 100 days ago", AccessStat{key_time_ms(key), 0, 0, false}, 0.0},
      {"read once just now", AccessStat{kNow, 1, 0, false}, 1.0},
      {"read twice, last 3 days ago", AccessStat{kNow - 3 * kDayMs, 2, 0, false}, 1.0 + 4.0 / 7.0},
      {"read twice, last 8 days ago", AccessStat{kNow - 8 * kDayMs, 2, 0, false}, 1.0},
      {"read three times long ago", AccessStat{kNow - 300 * kDayMs, 3, 0, false}, 2.0},
      {"read in the future", AccessStat{kNow + kDayMs, 1, 0, false}, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(key_temperature(c.stat, key, kNow, 7), c.temperature);
  }
  // With the window raised to 1 day, half a day of age leaves a recency share of 0.5, and a single
  // read adds nothing more. Without that minimum the age would be divided by zero.
  EXPECT_DOUBLE_EQ(key_temperature(AccessStat{kNow - kDayMs / 2, 1, 0, false}, key, kNow, 0), 0.5)
      << "a window of 0 days counts as 1 day";
}

// A unit is placed as a whole: one read member keeps all its members hot. Pieces are tied by their
// group key, and a source and its chunks by connector and path.
TEST(PlacementPlanTest, MemoryGroupsAndConnectorFilesStayTogether) {
  MiniStore s;
  const ObjectKey group = key_at(kNow, 0xAA);
  const ObjectKey piece1 = key_at(kNow - 50 * kDayMs, 1), piece2 = key_at(kNow - 50 * kDayMs, 2);
  // Both pieces name the same group key, at positions 0 and 1 of 2. That shared key is what ties
  // them, since neither text nor creation time does.
  s.put(piece1, Memory("piece one").section(SectionKind::MemoryGroup, testing::group_json(group, 0, 2)));
  s.put(piece2, Memory("piece two").section(SectionKind::MemoryGroup, testing::group_json(group, 1, 2)));
  const ObjectKey source = key_at(kNow - 50 * kDayMs, 3);
  const ObjectKey chunk1 = key_at(kNow - 50 * kDayMs, 4), chunk2 = key_at(kNow - 50 * kDayMs, 5);
  DataBody source_record;
  // The source record carries its connector and path in a provenance section, and the chunks below
  // repeat the pair "c" and "notes/a.md". Both parts must match for them to form one unit.
  source_record.sections.push_back(
      Section{kind_byte(SectionKind::Provenance), testing::bytes_of(testing::source_json("c", "notes/a.md"))});
  s.put(source, source_record, record_type::kSource);
  s.put(chunk1, Memory("chunk one").chunk("c", "notes/a.md"));
  s.put(chunk2, Memory("chunk two").chunk("c", "notes/a.md"));
  // Same connector but another path, so it must not be warmed by the reads of notes/a.md.
  const ObjectKey other_chunk = key_at(kNow - 50 * kDayMs, 6);
  s.put(other_chunk, Memory("another file").chunk("c", "notes/b.md"));
  const ObjectKey loose = key_at(kNow - 50 * kDayMs, 7);
  s.put(loose, Memory("loose"));
  const ObjectKey gone = key_at(kNow - 50 * kDayMs, 8);
  s.put(gone, Memory("gone").forgotten(kNow));

  AccessTracker tracker;
  tracker.seed_from_index(s.index);
  // Only piece1 and chunk1 are read. piece2, source and chunk2 keep their seeded count of 0 and a
  // last access 50 days back, so they can turn out hot only through their unit.
  tracker.touch_keys_at(std::vector<ObjectKey>{piece1, piece1, chunk1, chunk1}, kNow - kDayMs);

  auto plan = build_placement_plan(s.path(), tracker, s.index, {}, local_settings(), s.documents, kNow, store::FileSystem::real());
  ASSERT_TRUE(plan.ok()) << plan.error().to_string();
  // The map holds hot keys too, with the value false; its size is the number of placed keys, here
  // two pieces, one source, three chunks and the loose memory. A forgotten key has no entry, so
  // look it up with count or find, because at would throw.
  EXPECT_EQ(plan->cold.size(), 7u) << "every key but the tombstone";
  EXPECT_FALSE(plan->cold.count(gone));
  for (const ObjectKey& k : {piece1, piece2, source, chunk1, chunk2}) EXPECT_FALSE(plan->cold.at(k));
  for (const ObjectKey& k : {other_chunk, loose}) EXPECT_TRUE(plan->cold.at(k));
  // The settings were left at their defaults, so this also pins that cold compression is on unless
  // it is turned off.
  EXPECT_TRUE(plan->cold_compression);
}

// Seeding does enter the three keys, each with 0 reads and its creation time as last access. That
// time is kNow, as recent as possible, so the test shows that being new is not enough to be hot
// when nothing has been read.
TEST(PlacementPlanTest, EmptyTrackerPlacesEveryKeyCold) {
  MiniStore s;
  for (uint64_t n = 1; n <= 3; ++n) s.put(key_at(kNow, static_cast<uint8_t>(n)), Memory("m"));
  AccessTracker tracker;
  tracker.seed_from_index(s.index);
  auto plan = build_placement_plan(s.path(), tracker, s.index, {}, local_settings(), s.documents, kNow, store::FileSystem::real());
  ASSERT_TRUE(plan.ok());
  for (const auto& [key, cold] : plan->cold) EXPECT_TRUE(cold);
}

// When the hot units exceed the budget, they are turned cold from the lowest score upwards until
// the rest fits. The scores noted below are the access count less one, because a last read 100
// days ago adds no recency.
TEST(PlacementPlanTest, HotBudgetTurnsTheCoolestUnitsColdFirst) {
  MiniStore s;
  // Each call makes a group of one piece under its own group key, so a, b and c are three separate
  // units that can be demoted independently.
  auto group_member = [&](const ObjectKey& group, uint8_t tag) {
    ObjectKey k = key_at(kNow - 50 * kDayMs, tag);
    s.put(k, Memory("m").section(SectionKind::MemoryGroup, testing::group_json(group, 0, 1)));
    return k;
  };
  const ObjectKey a = group_member(key_at(kNow, 0xA0), 1);  // score 5
  const ObjectKey b = group_member(key_at(kNow, 0xB0), 2);  // score 3
  const ObjectKey c = group_member(key_at(kNow, 0xC0), 3);  // score 4, record_bytes 0
  const ObjectKey loose = key_at(kNow - 50 * kDayMs, 4);    // score 2
  s.put(loose, Memory("loose"));
  AccessTracker tracker;
  tracker.load(a, AccessStat{kNow - 100 * kDayMs, 6, 100, false});
  tracker.load(b, AccessStat{kNow - 100 * kDayMs, 4, 100, false});
  tracker.load(c, AccessStat{kNow - 100 * kDayMs, 5, 0, false});
  tracker.load(loose, AccessStat{kNow - 100 * kDayMs, 3, 50, false});

  PlacementSettings settings = local_settings();
  // The hot bytes are 100 + 100 + 0 + 50 = 250. Turning loose cold (score 2) leaves 200, still
  // over 160; turning b cold (score 3) leaves 100, which fits, so c and a stay hot.
  settings.local_hot_budget_bytes = 160;  // hot: 250
  auto plan = build_placement_plan(s.path(), tracker, s.index, {}, settings, s.documents, kNow, store::FileSystem::real());
  ASSERT_TRUE(plan.ok());
  EXPECT_TRUE(plan->cold.at(loose));
  EXPECT_TRUE(plan->cold.at(b));
  EXPECT_FALSE(plan->cold.at(c)) << "demotion stops once the rest fits";
  EXPECT_FALSE(plan->cold.at(a));

  // The same 250 bytes now equal the budget. The limit is inclusive, so nothing is demoted.
  settings.local_hot_budget_bytes = 250;
  plan = build_placement_plan(s.path(), tracker, s.index, {}, settings, s.documents, kNow, store::FileSystem::real());
  for (const auto& [key, cold] : plan->cold) EXPECT_FALSE(cold) << "zero-byte keys and an exact fit cost nothing";
}

// A record that cannot be read fails the whole plan instead of being left out of it or placed by a
// guess.
TEST(PlacementPlanTest, UnreadableRecordFailsThePlan) {
  MiniStore s;
  auto at = s.put(key_n(1), Memory("m"));
  // The entry points one byte past the start of a real record, so the segment file exists and the
  // read lands inside it, but no valid record begins there.
  s.index.insert(key_n(2), IndexEntry{9, at.segment_id, at.offset + 1, record_type::kMemory, false});
  AccessTracker tracker;
  auto plan = build_placement_plan(s.path(), tracker, s.index, {}, local_settings(), s.documents, kNow, store::FileSystem::real());
  EXPECT_FALSE(plan.ok());
}

// A value that cannot be used falls back to the default of its own field and is not an error. An
// empty V stands for a variable that is not set.
TEST(PlacementSettingsTest, ValuesFromTheEnvironment) {
  using V = std::optional<std::string>;
  struct Case {
    const char* name;
    V enabled, mode, days, budget, compression;
    PlacementSettings expected;
  };
  PlacementSettings defaults;
  // Applies one change to a copy of the defaults, so each case states only what differs from them
  // and the other fields are checked to be untouched.
  auto with = [&](auto change) {
    PlacementSettings s = defaults;
    change(s);
    return s;
  };
  // Switches go off by "false" in any letter case, with blanks trimmed, or by "0"; "no" and "off"
  // leave them on. Days accept a leading plus sign, while 0 and 4294967296, one more than 32 bits
  // can hold, are ignored. A budget of 0 or below is ignored as well.
  const Case cases[] = {
      {"all unset", {}, {}, {}, {}, {}, defaults},
      {"off by FALSE", " FALSE ", {}, {}, {}, {}, with([](auto& s) { s.enabled = false; })},
      {"off by 0", "0", {}, {}, {}, "0", with([](auto& s) { s.enabled = false, s.cold_compression_enabled = false; })},
      {"no is not off", "no", {}, {}, {}, "off", defaults},
      {"cloud", {}, " Cloud", {}, {}, {}, with([](auto& s) { s.mode = PlacementMode::kCloud; })},
      {"days", {}, {}, "+30", {}, {}, with([](auto& s) { s.cold_after_days = 30; })},
      {"zero days", {}, {}, "0", {}, {}, defaults},
      {"too many days", {}, {}, "4294967296", {}, {}, defaults},
      {"budget", {}, {}, {}, "1048576", {}, with([](auto& s) { s.local_hot_budget_bytes = 1048576; })},
      {"zero budget", {}, {}, {}, "0", {}, defaults},
      {"bad budget", {}, {}, {}, "-5", {}, defaults},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PlacementSettings::from_values(c.enabled, c.mode, c.days, c.budget, c.compression), c.expected);
  }
}

// Recomputes the checksum in the last four bytes over everything before it. Damage then passes the
// checksum, so the reader must reject it by its own check of the field or length. The input needs
// at least four bytes, or the body size wraps around.
std::vector<uint8_t> with_fixed_crc(std::vector<uint8_t> bytes) {
  const size_t body = bytes.size() - 4;
  set_u32(bytes.data() + body, base::crc32c(bytes.data(), body));
  return bytes;
}

TEST(PlacementFilesTest, StatsRoundTripPrivatelyAndLeaveNoTemporary) {
  testing::TempDir dir;
  // This directory does not exist yet, so the first write has to create it.
  const fs::path store = dir.path() / "store";
  AccessTracker tracker;
  tracker.load(key_n(1), AccessStat{11, 2, 300, true});
  tracker.load(key_n(2), AccessStat{22, 0, 0, false});
  // The largest 32-bit values for the count and the record size must survive the round trip
  // unchanged.
  tracker.load(key_n(3), AccessStat{33, UINT32_MAX, UINT32_MAX, false});
  ASSERT_TRUE(placement_stats_write(store, tracker, store::FileSystem::real()).ok());
  const fs::path file = store / kPlacementStatsName;
  // 10 bytes of header, 33 for each of the three entries and 4 of checksum: 113 bytes. The damage
  // test relies on the same offsets.
  EXPECT_EQ(fs::file_size(file), 10 + 33 * 3 + 4u);
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto loaded = placement_stats_load(store, store::FileSystem::real());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, tracker.entries());
  EXPECT_TRUE(testing::names_ending(store, ".tmp").empty());

  // A temporary that a crash left behind is cleared by the next write.
  testing::write_bytes(store / "placement.stats.0123456789abcdef.tmp", {1, 2, 3});
  ASSERT_TRUE(placement_stats_write(store, tracker, store::FileSystem::real()).ok());
  EXPECT_TRUE(testing::names_ending(store, ".tmp").empty());
}

// One bad field discards the entire file: the loader returns no value and never a partial set of
// entries.
TEST(PlacementFilesTest, DamagedStatsAreIgnoredAsAWhole) {
  testing::TempDir dir;
  AccessTracker tracker;
  tracker.load(key_n(1), AccessStat{11, 2, 300, true});
  ASSERT_TRUE(placement_stats_write(dir.path(), tracker, store::FileSystem::real()).ok());
  const fs::path file = dir.path() / kPlacementStatsName;
  const auto good = testing::file_bytes(file);
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>(std::vector<uint8_t>)> damage;
  };
  // Only the flipped byte is left for the checksum to find; the longer cases after it repair the
  // checksum. The placed_cold flag is the last byte of the 33-byte entry, hence offset 10 + 32.
  // The single-entry file is 47 bytes long, and the added or removed byte makes it 48 or 46, which
  // no whole number of entries gives.
  const Case cases[] = {
      {"one flipped byte", [](auto b) { b[20] ^= 1; return b; }},
      {"version 2", [](auto b) { b[4] = 2; return with_fixed_crc(b); }},
      {"placed_cold 2", [](auto b) { b[10 + 32] = 2; return with_fixed_crc(b); }},
      {"an extra byte before the CRC", [](auto b) { b.insert(b.end() - 4, 0); return with_fixed_crc(b); }},
      {"an entry cut off", [](auto b) { b.erase(b.end() - 5); return with_fixed_crc(b); }},
      {"another magic", [](auto b) { b[3] = 'M'; return with_fixed_crc(b); }},
      {"three bytes", [](auto) { return std::vector<uint8_t>{'T', 'Q', 'P'}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_bytes(file, c.damage(good));
    EXPECT_FALSE(placement_stats_load(dir.path(), store::FileSystem::real()));
  }
  // A missing file gives the same answer as a damaged one, so callers handle both in one way.
  fs::remove(file);
  EXPECT_FALSE(placement_stats_load(dir.path(), store::FileSystem::real()));

  // A file without entries is 10 + 4 = 14 bytes and loads as an empty set, which is distinct from
  // no value: a tracker with nothing in it is a valid snapshot.
  ASSERT_TRUE(placement_stats_write(dir.path(), AccessTracker{}, store::FileSystem::real()).ok());
  EXPECT_EQ(fs::file_size(file), 14u);
  auto empty = placement_stats_load(dir.path(), store::FileSystem::real());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Unlike the stats loader, the manifest reader returns an empty map both for a missing file and
// for a damaged one, so a caller cannot tell these from a manifest without segments.
TEST(PlacementFilesTest, ManifestRoundTripAndDamage) {
  testing::TempDir dir;
  EXPECT_TRUE(placement_manifest_read(dir.path(), store::FileSystem::real()).empty());
  const SegmentClasses classes{{3, false}, {7, true}, {UINT64_MAX, true}};
  ASSERT_TRUE(placement_manifest_write(dir.path(), classes, store::FileSystem::real()).ok());
  // Each entry takes 9 bytes, an 8-byte segment id and a class byte, so the three make 10 + 27 + 4
  // = 41. The largest id shows that all 64 bits are kept.
  EXPECT_EQ(fs::file_size(dir.path() / kPlacementManifestName), 10 + 9 * 3 + 4u);
  EXPECT_EQ(placement_manifest_read(dir.path(), store::FileSystem::real()), classes);
  auto bytes = testing::file_bytes(dir.path() / kPlacementManifestName);
  // This is the class byte of the first entry, which may be only 0 or 1. The other two entries are
  // intact, yet they are dropped along with it.
  bytes[10 + 8] = 2;
  testing::write_bytes(dir.path() / kPlacementManifestName, with_fixed_crc(bytes));
  EXPECT_TRUE(placement_manifest_read(dir.path(), store::FileSystem::real()).empty());
}

TEST(PlacementFilesTest, SummaryCountsTrackedKeysAndTheSnapshotAge) {
  testing::TempDir dir;
  AccessTracker tracker;
  tracker.load(key_n(1), AccessStat{1, 1, 100, false});
  tracker.load(key_n(2), AccessStat{1, 1, 23, true});
  PlacementSummaryOut before = summarize_placement(dir.path(), tracker);
  EXPECT_EQ(before.tracked_keys, 2u);
  // 100 + 23: hot and cold keys are summed alike.
  EXPECT_EQ(before.tracked_bytes, 123u);
  // The age exists only once a stats file has been written; the tracker's contents alone do not
  // give one.
  EXPECT_FALSE(before.snapshot_age_ms);
  ASSERT_TRUE(placement_stats_write(dir.path(), tracker, store::FileSystem::real()).ok());
  PlacementSummaryOut after = summarize_placement(dir.path(), tracker);
  ASSERT_TRUE(after.snapshot_age_ms);
  EXPECT_LT(*after.snapshot_age_ms, 60000u);
  // The age comes from the file's modification time. A time ahead of the clock must give no age,
  // since an unsigned difference would wrap to a huge number.
  fs::last_write_time(dir.path() / kPlacementStatsName, fs::file_time_type::clock::now() + std::chrono::hours(1));
  EXPECT_FALSE(summarize_placement(dir.path(), tracker).snapshot_age_ms) << "a time in the future";
}

// The check decides cheaply whether a pass is worth running. The steps share one store that grows
// from an active segment alone to two sealed ones, so their order matters.
TEST(CompactionWarrantedTest, WhenAPassIsWarranted) {
  MiniStore s;
  CompactionSettings quiet;
  // Selective mode warrants a pass by itself, so it is turned off here to let the other conditions
  // decide.
  quiet.selective = 0;
  PurgeParameters defaults;
  defaults.connector_retention_on = true;
  const uint64_t now = kNow;

  // Only the active segment: not warranted, nothing measured.
  auto check = compaction_warranted(s.path(), s.writer.active_segment_id(), s.index, std::nullopt, defaults, quiet,
                                    nullptr, std::nullopt, s.documents, now, store::FileSystem::real());
  EXPECT_FALSE(check.warranted);
  EXPECT_EQ(check.segment_files, 1u);
  EXPECT_EQ(check.sealed_segments, 0u);
  EXPECT_FALSE(check.measurements);
  // Without measurements there is nothing to derive figures from, so the result is empty and not a
  // set of zeros.
  EXPECT_FALSE(storage_figures_from_measurements(check, s.index, quiet, std::nullopt));

  // Always warranted without settings, in selective mode, or with a plan.
  PlacementPlan plan;
  CompactionSettings selective;
  EXPECT_TRUE(compaction_warranted(s.path(), s.writer.active_segment_id(), s.index, std::nullopt, defaults,
                                   std::nullopt, nullptr, std::nullopt, s.documents, now, store::FileSystem::real())
                  .warranted);
  EXPECT_TRUE(compaction_warranted(s.path(), s.writer.active_segment_id(), s.index, std::nullopt, defaults, selective,
                                   nullptr, std::nullopt, s.documents, now, store::FileSystem::real())
                  .warranted);
  // The plan is empty: passing one at all is enough, whatever it holds.
  EXPECT_TRUE(compaction_warranted(s.path(), s.writer.active_segment_id(), s.index, std::nullopt, defaults, quiet,
                                   &plan, std::nullopt, s.documents, now, store::FileSystem::real())
                  .warranted);

  // A dense, large-enough sealed segment: not warranted unless a refit is due.
  for (uint64_t n = 1; n <= 20; ++n) s.put(key_n(n), Memory(std::string(400, 'x')));
  // Closes the active segment, so the 20 records now lie in a sealed one. Until then there would
  // be nothing to measure.
  s.seal();
  CompactionSettings few_small = quiet;
  few_small.min_small_segments = 2;
  check = compaction_warranted(s.path(), s.writer.active_segment_id(), s.index, std::nullopt, defaults, few_small,
                               nullptr, std::nullopt, s.documents, now, store::FileSystem::real());
  EXPECT_FALSE(check.warranted);
  ASSERT_TRUE(check.measurements) << "default retentions keep the measurements";
  // The figures are built from what the check already measured, and carry the time passed to the
  // check, not the time of this call.
  auto figures = storage_figures_from_measurements(check, s.index, few_small, std::nullopt);
  ASSERT_TRUE(figures);
  EXPECT_EQ(figures->sealed_segment_count, 1u);
  EXPECT_EQ(figures->measured_at_unix_ms, now);

  vector::RefitOptions refit;
  // The two states sit on either side of the boundary for default refit options: 1999 is one too
  // few and 2000 is enough. All other arguments stay the same, so only the refit can change the
  // answer.
  InMemoryCodebookState small{nullptr, 1999};
  InMemoryCodebookState enough{nullptr, 2000};
  EXPECT_FALSE(compaction_warranted(s.path(), s.writer.active_segment_id(), s.index, refit, defaults, few_small,
                                    nullptr, small, s.documents, now, store::FileSystem::real())
                   .warranted);
  EXPECT_TRUE(compaction_warranted(s.path(), s.writer.active_segment_id(), s.index, refit, defaults, few_small,
                                   nullptr, enough, s.documents, now, store::FileSystem::real())
                  .warranted);
  EXPECT_TRUE(compaction_warranted(s.path(), s.writer.active_segment_id(), s.index, refit, defaults, few_small,
                                   nullptr, std::nullopt, s.documents, now, store::FileSystem::real())
                  .warranted)
      << "without in-memory state a refit is always tried";

  // Forgetting most of it makes the segment sparse; other retentions drop the
  // measurements.
  for (uint64_t n = 1; n <= 15; ++n) s.put(key_n(n), Memory("x").forgotten(now));
  // The 15 forgotten keys leave 5 of the first segment's 20 records live. The retention also
  // differs from the default now, and measurements made under it are not handed on, even though
  // the pass is warranted.
  PurgeParameters longer = defaults;
  longer.retention_ms = 90 * kDayMs;
  s.seal();
  check = compaction_warranted(s.path(), s.writer.active_segment_id(), s.index, std::nullopt, longer, few_small,
                               nullptr, std::nullopt, s.documents, now, store::FileSystem::real());
  EXPECT_TRUE(check.warranted);
  EXPECT_FALSE(check.measurements);
}

}  // namespace
}  // namespace tq::store
