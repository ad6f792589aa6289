// Catalogue lookups from readers side by side: the catalogues change behind
// their own mutexes while the store is held only for reading, and every
// reader still gets the pieces the records say, while the watcher commits
// between the reads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/shared_store.h"
#include "engine/store_test_peer.h"
#include "sources_test_util.h"

namespace tq::engine {
namespace {

using namespace testing;

TEST(SourceReadersTest, ReadersSideBySideSeeWhatTheRecordsSay) {
  TempDir dir;
  auto opened = open_or_die(dir.path());
  ASSERT_TRUE(opened);
  SharedStore shared(std::move(opened), /*exclusive_mode=*/false);
  const std::vector<std::string> files{"a.md", "b.md", "c.md"};
  {
    HeldStoreGuard guard = shared.blocking_write_as(HolderKind::watcher());
    for (const std::string& file : files) commit_file(*guard, file, 1, 2);
  }

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> lookups{0};
  std::atomic<uint64_t> mismatches{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      for (uint64_t i = 0; !stop.load() || i < 20; ++i) {
        StoreReadGuard guard = shared.blocking_lock();
        const std::string& file = files[(i + r) % files.size()];
        auto keys = engine::StoreTestPeer(*guard).source_chunk_keys(kConnector, file);
        const bool agrees = keys.ok() && sorted(*keys) == source_on_disk(*guard, kConnector, file).chunk_keys;
        if (!agrees) mismatches.fetch_add(1);
        lookups.fetch_add(1);
      }
    });
  }
  for (uint64_t gen = 2; gen < 40; ++gen) {
    HeldStoreGuard guard = shared.blocking_write_as(HolderKind::watcher());
    commit_file(*guard, files[gen % files.size()], gen, 1 + gen % 3);
  }
  stop = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(mismatches.load(), 0u);
  EXPECT_GE(lookups.load(), 80u);
}

}  // namespace
}  // namespace tq::engine
