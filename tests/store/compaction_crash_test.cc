// A real writer process that commits, forgets and compacts, killed with
// SIGKILL at a random file operation (inside a commit, a compaction's
// planning, copy or publish) or at a random moment from outside: the next
// open recovers every acknowledged group, whole groups only, forgotten keys
// stay forgotten, and no compaction leftovers survive the open.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <random>
#include <set>

#include "common/killed_child.h"
#include "store/access_tracker.h"
#include "store/compaction.h"
#include "store/file_names.h"
#include "store/file_system_wrapper.h"
#include "store/placement_plan.h"
#include "store_upkeep_util.h"

namespace tq::store {
namespace {

using testing::kDayMs;
using testing::Memory;

// Distance between the first keys of neighbouring groups. Groups have at most 3 members, so their
// key ranges cannot overlap.
constexpr uint64_t kCompactedKeysPerGroup = 8;

// Sizes cycle through 1, 2 and 3, so a group cut short can be told from a whole one. Group 5 has 3
// members, with key numbers 40, 41 and 42.
uint64_t compacted_members_of(uint64_t group) { return 1 + group % 3; }
// Groups 3, 7, 11 and so on write no keys of their own; each one forgets the group two before it,
// that is 1, 5, 9.
bool is_forget_group(uint64_t group) { return group % 4 == 3; }
ObjectKey key_of(uint64_t group, uint64_t member) { return testing::key_n(group * kCompactedKeysPerGroup + member); }
// The text follows from the two numbers alone, so the parent can rebuild what the child wrote.
// Group 5 member 2 ends in (185 + 22) % 200 = 7 fillers.
std::string compacted_text_for(uint64_t group, uint64_t member) {
  return "group " + std::to_string(group) + " member " + std::to_string(member) + " " +
         std::string(static_cast<size_t>((group * 37 + member * 11) % 200), 'x');
}

// Counts the file operations that change the folder and kills the process
// with SIGKILL at the chosen one.
class KillingFileSystem : public FileSystemWrapper {
 public:
  explicit KillingFileSystem(uint64_t kill_at) : FileSystemWrapper(real()), kill_at_(kill_at) {}

  // Steps before forwarding, so the kill lands ahead of the operation. The returned file is
  // wrapped too, otherwise its writes and syncs would go uncounted.
  IoResult<std::unique_ptr<WritableFile>> open_writable(const fs::path& path, OpenMode mode) override {
    step();
    TQ_ASSIGN_OR_RETURN(auto inner, target().open_writable(path, mode));
    return std::unique_ptr<WritableFile>(std::make_unique<File>(this, std::move(inner)));
  }
  IoStatus remove_file(const fs::path& path) override {
    step();
    return target().remove_file(path);
  }
  IoStatus rename(const fs::path& from, const fs::path& to) override {
    step();
    return target().rename(from, to);
  }
  IoStatus sync_dir(const fs::path& dir) override {
    step();
    return target().sync_dir(dir);
  }

  // Counts from 1. SIGKILL runs no destructors or exit handlers, but bytes already handed to the
  // kernel stay, so this models a dying process and not a power cut.
  void step() {
    if (++ops_ == kill_at_) ::kill(::getpid(), SIGKILL);
  }

 private:
  class File : public WritableFileWrapper {
   public:
    // Keeps a plain pointer, so the file system must outlive every file it opened.
    File(KillingFileSystem* owner, std::unique_ptr<WritableFile> inner)
        : WritableFileWrapper(std::move(inner)), owner_(owner) {}
    IoResult<size_t> write_at(uint64_t offset, const uint8_t* data, size_t n) override {
      owner_->step();
      // Half the bytes first, so that a kill can also land inside a write.
      if (n > 1) {
        // Returns the short count, and the caller has to write the rest. A 100-byte write puts
        // down 50 bytes and uses up two steps. A single byte goes through whole, since half of it
        // would be nothing.
        TQ_ASSIGN_OR_RETURN(size_t w, target().write_at(offset, data, n / 2));
        owner_->step();
        return w;
      }
      return target().write_at(offset, data, n);
    }
    IoStatus sync() override {
      owner_->step();
      return target().sync();
    }

   private:
    KillingFileSystem* owner_;
  };

  uint64_t kill_at_;
  uint64_t ops_ = 0;
};

// The index is brought up to date right after the commit because the compaction in the same loop
// works from it. Failures leave through _exit with a code of their own per kind of step.
void commit_or_exit(Writer& writer, KeyIndex& index, GroupBuilder group) {
  auto outcome = writer.commit(std::move(group));
  if (!outcome.ok()) ::_exit(4);
  for (const MemberLocation& at : outcome->locations)
    index.insert(at.key, IndexEntry{outcome->lsn, at.segment_id, at.offset, at.record_type, at.deleted});
}

// The child: recovers the folder, then commits groups from first_group on,
// acknowledging each on ack_fd, and compacts every third group, until killed.
[[noreturn]] void run_child(const fs::path& dir, uint64_t first_group, uint64_t kill_at, int ack_fd) {
  // Only the writer and the compaction go through this file system; recovery and the placement
  // plan use the real one and do not advance the kill count.
  KillingFileSystem fsys(kill_at);
  evict_store_handles(dir);
  if (!scan_store_dir(dir, store::FileSystem::real()).ok()) ::_exit(2);
  auto recovered = open_checkpoint_state(dir, store::FileSystem::real());
  if (!recovered.ok()) ::_exit(3);
  KeyIndex index = std::move(recovered->key_index);
  // Starts from the highest recovered lsn, so that new commits are numbered after those that
  // survived the last kill.
  auto writer = Writer::create_new(dir, testing::model_id(), 8, 4096, recovered->highest_lsn, fsys);
  if (!writer.ok()) ::_exit(3);
  auto dictionaries = read_dictionary_record(dir, store::FileSystem::real());
  if (!dictionaries.ok()) ::_exit(3);
  testing::JsonDocuments documents;
  const uint64_t forgotten_at = unix_millis_now() - 40 * kDayMs;

  for (uint64_t g = first_group;; ++g) {
    GroupBuilder group;
    if (is_forget_group(g)) {
      // Adds a forgotten record for each key of group g - 2, all in one group, so the forget must
      // take effect for all its members or for none.
      for (uint64_t m = 0; m < compacted_members_of(g - 2); ++m)
        group.add(record_type::kMemory, key_of(g - 2, m), Memory("forgotten").forgotten(forgotten_at));
    } else {
      for (uint64_t m = 0; m < compacted_members_of(g); ++m)
        group.add(record_type::kMemory, key_of(g, m), Memory(compacted_text_for(g, m)).chunk("c", std::to_string(g)).body);
    }
    commit_or_exit(*writer, index, std::move(group));
    // Acknowledges only after the commit has returned. The other way round, a kill between the two
    // would make the parent expect a group that was never stored.
    if (::write(ack_fd, &g, sizeof g) != sizeof g) ::_exit(5);

    if (g % 3 != 0) continue;
    CompactionRequest request;
    request.embedding_model_id = testing::model_id();
    request.embedding_dim = 8;
    request.purge.connector_retention_on = true;
    // Declared outside the branch because the request keeps its address until compact_segments has
    // run. Groups 6, 12, 18 compact with a plan, groups 3, 9, 15 without one.
    PlacementPlan plan;
    if (g % 6 == 0) {
      AccessTracker tracker;
      tracker.seed_from_index(index);
      PlacementSettings settings;
      auto built = build_placement_plan(dir, tracker, index, *dictionaries, settings, documents, store::FileSystem::real());
      if (!built.ok()) ::_exit(6);
      plan = std::move(built).value();
      // Overrides the plan's choice by the key's last byte: remainder 0 is not cold, 1 and 2 are,
      // so the split does not depend on recorded accesses.
      for (auto& [key, cold] : plan.cold) cold = (key.bytes[15] % 3) != 0;
      request.placement = &plan;
    }
    PlanningContext context;
    context.documents = &documents;
    context.use_in_memory = true;
    context.dictionaries = &*dictionaries;
    context.fsys = &fsys;
    auto result = compact_segments(dir, *writer, index, request, context);
    if (!result.ok()) ::_exit(7);
    if (*result) update_measurement_cache(*index.segment_stats(), (*result)->retired_inputs, (*result)->outputs);
  }
}

TEST(CompactionCrashTest, KilledWriterAndCompactionLoseNothingAcknowledged) {
  // One folder serves all rounds, so each recovery also has to cope with what earlier kills left
  // behind.
  testing::TempDir dir;
  std::mt19937_64 rng(20240612);
  std::set<uint64_t> acknowledged;
  uint64_t next_group = 1;

  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Even rounds die at a chosen file operation; odd rounds are killed from
    // outside after some acknowledgements.
    const bool from_inside = round % 2 == 0;
    // A step from 20 to 819 for a kill from inside; UINT64_MAX is out of reach and leaves the kill
    // to the parent.
    const uint64_t kill_at = from_inside ? 20 + rng() % 800 : UINT64_MAX;
    tq::testing::KillPlan plan;
    plan.kill = !from_inside;
    if (!from_inside) plan.wanted = 1 + rng() % 40;
    const uint64_t first_group = next_group;
    ASSERT_TRUE(tq::testing::run_killed_child<uint64_t>(
        [&](int fd) { run_child(dir.path(), first_group, kill_at, fd); },
        [&](const uint64_t& g) { acknowledged.insert(g); }, plan));
    // Nothing has been acknowledged in any round so far, so there is nothing to check and the next
    // round starts at the same group.
    if (acknowledged.empty()) continue;

    RecoveryResult r = testing::reopen(dir.path());
    EXPECT_TRUE(testing::names_ending(dir.path(), kIntentSuffix).empty());
    auto dictionaries = read_dictionary_record(dir.path(), store::FileSystem::real());
    ASSERT_TRUE(dictionaries.ok()) << dictionaries.error().to_string();
    const uint64_t last = *acknowledged.rbegin();
    // Goes one past the last acknowledgement: that group may have been committed just before the
    // kill stopped its acknowledgement. It may be absent or whole, but not partial.
    for (uint64_t group = 1; group <= last + 1; ++group) {
      if (is_forget_group(group)) continue;
      uint64_t present = 0, deleted = 0;
      for (uint64_t m = 0; m < compacted_members_of(group); ++m) {
        auto entry = r.key_index.get(key_of(group, m));
        if (!entry) continue;
        // Counts deleted entries as well, because a forgotten key must stay in the index as
        // deleted, and its record must still be readable.
        ++present;
        auto rec = read_record_at(dir.path(), entry->segment_id, entry->offset, *dictionaries, store::FileSystem::real());
        ASSERT_TRUE(rec.ok()) << "group " << group << ": " << rec.error().to_string();
        if (entry->deleted) {
          ++deleted;
          continue;
        }
        const Section* text = as_data(rec->body)->find(SectionKind::Text);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(testing::text_of(text->bytes), compacted_text_for(group, m));
      }
      EXPECT_TRUE(present == 0 || present == compacted_members_of(group)) << "group " << group << " is partial";
      EXPECT_TRUE(deleted == 0 || deleted == compacted_members_of(group)) << "group " << group << " is partly forgotten";
      if (acknowledged.count(group)) {
        EXPECT_EQ(present, compacted_members_of(group)) << "acknowledged group " << group;
      }
      // Group 5 is forgotten by group 7. Without an acknowledged 7 either state is allowed, as
      // long as the members agree.
      if (group % 4 == 1 && acknowledged.count(group + 2)) {
        EXPECT_EQ(deleted, compacted_members_of(group)) << "group " << group << " was forgotten";
      }
    }
    // Skips the group whose fate is uncertain. With 9 as the last acknowledged, 10 is left as it
    // is and the next child starts at 11.
    next_group = last + 2;
  }
}

}  // namespace
}  // namespace tq::store
