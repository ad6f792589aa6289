// A real writer process killed with SIGKILL in the middle of committing:
// every group it acknowledged survives the next open, and every group is
// either whole or absent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <random>
#include <set>

#include "common/killed_child.h"
#include "store/recovery.h"
#include "store/segment_reader.h"
#include "store/write_log.h"
#include "store_test_util.h"

namespace tq::store {
namespace {

using testing::key_n;
using testing::TempDir;
using testing::text_body;

constexpr uint64_t kKeysPerGroup = 8;

std::string text_for(uint64_t group, uint64_t member) {
  return "group " + std::to_string(group) + " member " + std::to_string(member) + " " +
         std::string(static_cast<size_t>((group * 37 + member * 11) % 300), 'x');
}

uint64_t members_of(uint64_t group) { return 1 + group % 5; }

// The child: commits groups first_group, first_group + 1, ... until killed,
// writing each group number to `ack_fd` once its commit returned.
[[noreturn]] void run_writer(const fs::path& dir, uint64_t first_group, uint64_t lsn_floor, int ack_fd) {
  auto writer = Writer::create_new(dir, testing::model_id(), 8, 4096, lsn_floor, store::FileSystem::real());
  if (!writer.ok()) ::_exit(3);
  for (uint64_t g = first_group;; ++g) {
    GroupBuilder group;
    for (uint64_t m = 0; m < members_of(g); ++m)
      group.add(record_type::kMemory, key_n(g * kKeysPerGroup + m), text_body(text_for(g, m)));
    if (!writer->commit(std::move(group)).ok()) ::_exit(4);
    if (::write(ack_fd, &g, sizeof g) != sizeof g) ::_exit(5);
  }
}

TEST(CrashTest, KilledWriterLosesNothingAcknowledged) {
  TempDir dir;
  std::mt19937_64 rng(20240611);
  std::set<uint64_t> acknowledged;
  uint64_t next_group = 1;
  uint64_t lsn_floor = 0;

  for (int round = 0; round < 8; ++round) {
    // Let it acknowledge a random number of groups, then kill it mid-stream.
    const uint64_t first_group = next_group;
    ASSERT_TRUE(tq::testing::run_killed_child<uint64_t>(
        [&](int fd) { run_writer(dir.path(), first_group, lsn_floor, fd); },
        [&](const uint64_t& g) { acknowledged.insert(g); }, {.wanted = 1 + rng() % 60}));
    ASSERT_FALSE(acknowledged.empty());

    evict_store_handles(dir.path());
    ASSERT_TRUE(scan_store_dir(dir.path(), store::FileSystem::real()).ok());
    auto r = open_checkpoint_state(dir.path(), store::FileSystem::real());
    ASSERT_TRUE(r.ok()) << "round " << round << ": " << r.error().to_string();
    const uint64_t last = *acknowledged.rbegin();
    for (uint64_t group = 1; group <= last + 1; ++group) {
      uint64_t present = 0;
      for (uint64_t m = 0; m < members_of(group); ++m) {
        auto entry = r->key_index.get(key_n(group * kKeysPerGroup + m));
        if (!entry) continue;
        ++present;
        auto rec = read_record_at(dir.path(), entry->segment_id, entry->offset, DictionarySet{}, store::FileSystem::real());
        ASSERT_TRUE(rec.ok()) << rec.error().to_string();
        const auto& bytes = std::get<DataBody>(rec->body).sections.at(0).bytes;
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), text_for(group, m));
      }
      EXPECT_TRUE(present == 0 || present == members_of(group)) << "group " << group << " is partial";
      if (acknowledged.count(group)) {
        EXPECT_EQ(present, members_of(group)) << "acknowledged group " << group;
      }
    }
    next_group = last + 2;  // past a group that may have committed without its acknowledgement
    lsn_floor = r->highest_lsn;
  }
}

}  // namespace
}  // namespace tq::store
