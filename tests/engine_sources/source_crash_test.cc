// A real process committing connector files, killed with SIGKILL in the
// middle: after reopening, each file is wholly at one generation (all its
// pieces and its one state record), never a mix of two and never without a
// state once it had one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "common/killed_child.h"
#include "engine/store_test_peer.h"
#include "sources_test_util.h"

namespace tq::engine {
namespace {

using namespace testing;

constexpr int kFiles = 4;

std::string file_name(int f) { return "folder/file-" + std::to_string(f) + ".md"; }
size_t pieces_of(uint64_t gen) { return 1 + gen % 4; }

// What the writer tells the test: it is about to commit a generation of a
// file (done 0), or that commit returned (done 1).
struct Ack {
  int32_t file = 0;
  int32_t done = 0;
  uint64_t gen = 0;
};

[[noreturn]] void run_writer(const fs::path& dir, uint64_t first_gen, uint64_t seed, int ack_fd) {
  auto opened = open_store(dir, fixed_embedder(), default_environment());
  if (!opened.ok()) ::_exit(3);
  Store& s = **opened;
  std::mt19937_64 rng(seed);
  for (uint64_t gen = first_gen;; ++gen) {
    Ack ack{static_cast<int32_t>(rng() % kFiles), 0, gen};
    if (::write(ack_fd, &ack, sizeof ack) != sizeof ack) ::_exit(5);
    if (!s.sources().commit_chunks(file_commit(file_name(ack.file), gen, pieces_of(gen))).ok()) ::_exit(4);
    ack.done = 1;
    if (::write(ack_fd, &ack, sizeof ack) != sizeof ack) ::_exit(5);
  }
}

TEST(SourceCrashTest, KilledCommitIsWholeOrAbsent) {
  TempDir dir;
  std::mt19937_64 rng(20261217);
  std::vector<std::optional<uint64_t>> acknowledged(kFiles);  // the generation each file is known to be at
  uint64_t next_gen = 1;

  for (int round = 0; round < 8; ++round) {
    const uint64_t seed = rng();
    const uint64_t wanted = 2 + rng() % 40;
    // The commit announced but not acknowledged when the writer died.
    bool in_flight = false;
    Ack announced;
    const auto apply = [&](const Ack& ack) {
      next_gen = std::max(next_gen, ack.gen + 1);
      in_flight = !ack.done;
      if (ack.done)
        acknowledged[ack.file] = ack.gen;
      else
        announced = ack;
    };
    const uint64_t first_gen = next_gen;
    ASSERT_TRUE(tq::testing::run_killed_child<Ack>([&](int fd) { run_writer(dir.path(), first_gen, seed, fd); },
                                                   apply, {.wanted = wanted}));

    auto s = open_or_die(dir.path());
    ASSERT_TRUE(s);
    for (int f = 0; f < kFiles; ++f) {
      SCOPED_TRACE("round " + std::to_string(round) + ", " + file_name(f));
      const SourceOnDisk disk = source_on_disk(*s, kConnector, file_name(f));
      std::optional<uint64_t> allowed_new;
      if (in_flight && announced.file == f) allowed_new = announced.gen;
      if (!acknowledged[f] && !allowed_new) {
        EXPECT_TRUE(disk.states.empty());
        EXPECT_TRUE(disk.chunk_texts.empty());
        continue;
      }
      ASSERT_EQ(disk.states.size(), 1u);
      const uint64_t gen = std::stoull(disk.states[0].content_hash.substr(5));
      EXPECT_TRUE(gen == acknowledged[f] || gen == allowed_new) << "generation " << gen;
      EXPECT_EQ(disk.states[0], file_state(file_name(f), gen));
      EXPECT_EQ(disk.chunk_texts, expected_texts(file_name(f), gen, pieces_of(gen)));
      acknowledged[f] = gen;
      // The catalogues agree with the records.
      EXPECT_EQ(sorted(engine::StoreTestPeer(*s).source_chunk_keys(kConnector, file_name(f)).value()), disk.chunk_keys);
    }
    expect_indexes_agree(*s);
  }
  EXPECT_TRUE(std::any_of(acknowledged.begin(), acknowledged.end(), [](const auto& g) { return g.has_value(); }));
}

}  // namespace
}  // namespace tq::engine
