// A first ingest stopped part way, by a power cut at every step of its
// commits and by SIGKILL of a real child: files are embedded a few at a
// time and committed in runs flushed once. What a reader saw stored before
// the stop (the files acknowledged) is all there after the reopen, no file
// is recorded as done without all its pieces, and the next pass brings in
// the rest.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>

#include "common/killed_child.h"
#include "common/power_cut_file_system.h"
#include "common/temp_dir.h"
#include "local_state/connector_registry.h"
#include "engine/shared_store.h"
#include "engine/store_test_peer.h"
#include "ingest/source_failures.h"
#include "watcher/watch_pass.h"
#include "watcher_test_util.h"

namespace tq::watcher {
namespace {

using testing::write_file;
using CutMode = tq::testing::PowerCutFileSystem::CutMode;

constexpr int kFiles = 9;
const std::string kConnector = "notes";

std::string uri_of(int i) { return "n" + std::to_string(i) + ".md"; }
std::string text_of(int i) { return "# Note " + std::to_string(i) + "\nthe kettle shelf number " + std::to_string(i); }

// The hash embedder that lets a reader look at the store before each file
// is embedded (outside the store lock, as the pass embeds).
class ReadingEmbedder final : public testing::HashEmbedder {
 public:
  std::function<void()> on_embed;
  EngineResult<std::vector<std::vector<float>>> embed_documents(const std::vector<std::string>& texts) const override {
    if (on_embed) on_embed();
    return HashEmbedder::embed_documents(texts);
  }
};

// The files a reader finds recorded as done.
std::set<int> done_files(const engine::Store& store) {
  std::set<int> done;
  for (int i = 0; i < kFiles; ++i) {
    auto state = store.sources().state(kConnector, uri_of(i));
    if (state.ok() && *state && (*state)->state.ingest_status == "complete") done.insert(i);
  }
  return done;
}

// Every file recorded as done holds exactly its one piece with its text;
// every acknowledged file is done.
void expect_whole(const engine::Store& store, const std::set<int>& acknowledged) {
  const std::set<int> done = done_files(store);
  for (int i : acknowledged) EXPECT_TRUE(done.contains(i)) << "acknowledged file " << uri_of(i) << " was lost";
  for (int i : done) {
    auto keys = engine::StoreTestPeer(store).source_chunk_keys(kConnector, uri_of(i));
    ASSERT_TRUE(keys.ok());
    ASSERT_EQ(keys->size(), 1u) << uri_of(i) << " is recorded as done";
    auto object = store.load_object(keys->front());
    ASSERT_TRUE(object.ok() && object->has_value()) << uri_of(i);
    EXPECT_NE((*object)->text.find("kettle shelf number " + std::to_string(i)), std::string::npos) << (*object)->text;
  }
}

// A pass whose clock moves 300 ms at every look, so embedded files wait
// for a commit run only a few at a time.
void run_pass(engine::SharedStore& shared, const fs::path& store_dir, const engine::SharedEmbedder& embedder) {
  WatchedRoots watched;
  WatchSet watch_set;
  ConnectorGenerations generations;
  WatchLog log;
  ConnectorStatusTable status;
  auto now = std::make_shared<PassBudget::Clock::time_point>();
  PassBudget budget(std::nullopt, 8, 0, [now] { return *now += std::chrono::milliseconds(300); });
  PassInputs in{shared, store_dir, nullptr, watched, watch_set, generations, log, embedder, {}, status, nullptr, {}};
  watch_pass(in, WatchScope::full(), budget);
}

class FirstIngestCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(store_dir_);
    for (int i = 0; i < kFiles; ++i) write_file(root_ / uri_of(i), text_of(i));
    registry_.connector_id = kConnector;
    registry_.root = root_.string();
    ASSERT_TRUE(daemon::save_connector_registry({registry_}, store_dir_, store::FileSystem::real()).ok());
  }

  // A restarted daemon's failure book is empty: files whose commit failed
  // are not held back.
  static void forget_failures() {
    for (int i = 0; i < kFiles; ++i) ingest::failure_book().clear_stalled_file(kConnector, uri_of(i));
  }

  daemon::ConnectorEntry registry_;
  tq::testing::TempDir dir_{"tq-first-ingest"};
  fs::path store_dir_ = dir_.path() / "store";
  fs::path root_ = dir_.path() / "notes";
};

TEST_F(FirstIngestCrashTest, PowerCutAtEveryStep) {
  tq::testing::PowerCutFileSystem base;
  ASSERT_TRUE(base.create_dirs(store_dir_).ok());
  // The registry lies on the store's disk, where the pass reads it.
  ASSERT_TRUE(daemon::save_connector_registry({registry_}, store_dir_, base).ok());
  engine::StoreEnvironment env = engine::default_environment();
  auto embedder = std::make_shared<ReadingEmbedder>();

  // The uncut pass: how many changing calls it makes, and that it commits
  // in several runs, each seen by a reader while later files are embedded.
  uint64_t total = 0;
  {
    tq::testing::PowerCutFileSystem files(base);
    env.file_system = &files;
    engine::SharedStore shared(engine::testing::open_or_die(store_dir_, embedder, env));
    std::set<int> seen_mid_pass;
    embedder->on_embed = [&] { seen_mid_pass.merge(done_files(*shared.blocking_lock())); };
    files.reset_count();
    run_pass(shared, store_dir_, embedder);
    total = files.count();
    EXPECT_FALSE(seen_mid_pass.empty());
    EXPECT_EQ(done_files(*shared.blocking_lock()).size(), static_cast<size_t>(kFiles));
  }
  ASSERT_GT(total, 0u);

  for (CutMode mode : {CutMode::kDropUnsynced, CutMode::kKeepHalfOfUnsynced, CutMode::kTearLastWrite}) {
    for (uint64_t at = 0; at <= total; ++at) {
      SCOPED_TRACE("cut before changing call " + std::to_string(at) + " of " + std::to_string(total) + ", mode " +
                   std::to_string(static_cast<int>(mode)));
      tq::testing::PowerCutFileSystem files(base);
      env.file_system = &files;
      std::set<int> acknowledged;
      {
        engine::SharedStore shared(engine::testing::open_or_die(store_dir_, embedder, env));
        embedder->on_embed = [&] { acknowledged.merge(done_files(*shared.blocking_lock())); };
        files.reset_count();
        files.arm_cut(at, mode);
        run_pass(shared, store_dir_, embedder);
        embedder->on_embed = nullptr;
        if (!files.dead()) acknowledged.merge(done_files(*shared.blocking_lock()));
      }
      files.restart();
      forget_failures();
      engine::SharedStore reopened(engine::testing::open_or_die(store_dir_, embedder, env));
      ASSERT_NO_FATAL_FAILURE(expect_whole(*reopened.blocking_lock(), acknowledged));
      run_pass(reopened, store_dir_, embedder);
      EXPECT_EQ(done_files(*reopened.blocking_lock()).size(), static_cast<size_t>(kFiles)) << "the second pass";
      ASSERT_NO_FATAL_FAILURE(expect_whole(*reopened.blocking_lock(), {}));
    }
  }
}

TEST_F(FirstIngestCrashTest, KilledChildAndSecondPass) {
  struct Message {
    uint32_t done_bits;  // the files a reader found done before an embedding
  };
  const auto child = [&](int fd) {
    auto embedder = std::make_shared<ReadingEmbedder>();
    engine::SharedStore shared(engine::testing::open_or_die(store_dir_, embedder));
    embedder->on_embed = [&] {
      Message message{0};
      for (int i : done_files(*shared.blocking_lock())) message.done_bits |= 1u << i;
      (void)!::write(fd, &message, sizeof message);
      // Long enough for the kill to land inside this embedding.
      ::usleep(50000);
    };
    run_pass(shared, store_dir_, embedder);
    for (;;) ::pause();
  };
  std::set<int> acknowledged;
  const auto seen = [&](const Message& m) {
    for (int i = 0; i < kFiles; ++i)
      if (m.done_bits & (1u << i)) acknowledged.insert(i);
  };
  // Killed inside the sixth embedding, while files wait for their commit
  // run.
  ASSERT_TRUE(tq::testing::run_killed_child<Message>(child, seen, tq::testing::KillPlan{6, 0, true}));
  ASSERT_FALSE(acknowledged.empty());

  auto embedder = std::make_shared<ReadingEmbedder>();
  engine::SharedStore reopened(engine::testing::open_or_die(store_dir_, embedder));
  ASSERT_NO_FATAL_FAILURE(expect_whole(*reopened.blocking_lock(), acknowledged));
  EXPECT_LT(done_files(*reopened.blocking_lock()).size(), static_cast<size_t>(kFiles));
  run_pass(reopened, store_dir_, embedder);
  EXPECT_EQ(done_files(*reopened.blocking_lock()).size(), static_cast<size_t>(kFiles));
  ASSERT_NO_FATAL_FAILURE(expect_whole(*reopened.blocking_lock(), {}));
}

}  // namespace
}  // namespace tq::watcher
