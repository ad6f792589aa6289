#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "daemon/ranking_setup.h"
#include "engine/store_test_peer.h"
#include "daemon_test_util.h"
#include "engine/engine_test_util.h"
#include "platform/thread_name.h"

namespace tq::daemon {
namespace {

namespace fs = std::filesystem;

// A positive number is taken as given, even above the processor count: 12 on 4 processors stays
// 12. Zero, a negative number or a word falls back to the default, which follows the processors up
// to a limit, so 4 gives 4 and 16 gives 8. An unknown count of 0 gives 2.
TEST(RankingSetup, ThreadCount) {
  const struct {
    std::optional<std::string> value;
    unsigned processors;
    uint32_t threads;
  } cases[] = {{"12", 4, 12}, {" +3 ", 4, 3}, {"0", 4, 4}, {"-3", 16, 8}, {"abc", 16, 8},
               {std::nullopt, 4, 4}, {std::nullopt, 16, 8}, {std::nullopt, 0, 2}};
  for (const auto& c : cases)
    EXPECT_EQ(rerank_threads_from(c.value, c.processors), c.threads) << c.value.value_or("<unset>") << c.processors;
}

// "0" means no deadline at all, which is why the result is optional. Spaces and a plus sign are
// accepted; text that is not a plain whole number, such as "1e3" or a lone "+", gives the default
// of 8000 ms, as does a negative number.
TEST(RankingSetup, Deadline) {
  using ms = std::chrono::milliseconds;
  const struct {
    std::optional<std::string> value;
    std::optional<ms> deadline;
  } cases[] = {{"0", std::nullopt}, {"+250", ms(250)}, {" 40 ", ms(40)}, {"-5", ms(8000)},
               {"", ms(8000)},      {"1e3", ms(8000)}, {"+", ms(8000)}, {std::nullopt, ms(8000)}};
  for (const auto& c : cases) EXPECT_EQ(rerank_deadline_from(c.value), c.deadline) << c.value.value_or("<unset>");
}

// A reranker that answers only when the test lets it.
class GatedReranker : public models::RerankModel {
 public:
  Result<std::vector<float>, std::string> score(const std::string&, const std::vector<std::string>& passages) override {
    std::unique_lock lock(mutex_);
    // Waiting releases the mutex, so open() can take it from the test's thread. The predicate also
    // covers a gate that was opened before this call arrived.
    opened_.wait(lock, [&] { return open_; });
    ++calls_;
    return std::vector<float>(passages.size(), 0.5f);
  }
  bool fits(const std::string&, const std::string&) override { return true; }
  std::optional<std::pair<uint64_t, uint32_t>> pair_tokens(const std::string&, const std::string&) override {
    return std::nullopt;
  }
  // The gate is never closed again: calls waiting now and calls made later all go through.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
  int calls_ = 0;
};

TEST(RankingSetup, DeadlineWrapperGivesUpAndRefusesWhileStalled) {
  auto inner = std::make_shared<GatedReranker>();
  // With no deadline there is nothing to wrap, and the very same object comes back.
  EXPECT_EQ(with_rerank_deadline(inner, std::nullopt), inner);
  auto wrapped = with_rerank_deadline(inner, std::chrono::milliseconds(20));

  // The gate is closed, so this call has to run out of time. The inner call stays blocked on its
  // own thread, and the wrapper therefore reports itself stalled.
  auto missed = wrapped->score("q", {"a", "b"});
  ASSERT_FALSE(missed.ok());
  EXPECT_EQ(missed.error(), "reranker missed its 20 ms deadline");
  EXPECT_TRUE(wrapped->stalled());
  auto refused = wrapped->score("q", {"a"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "reranker stalled: an earlier call has not returned");

  // The late call comes back; the wrapper serves again.
  inner->open();
  // The late call ends on another thread at a moment the test cannot know, so it polls, for 500
  // rounds of 10 ms or about 5 seconds at most.
  for (int i = 0; i < 500 && wrapped->stalled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(wrapped->stalled());
  // A deadline of 60 seconds, so that a slow machine cannot miss it and fail the test for the
  // wrong reason.
  auto answered = with_rerank_deadline(inner, std::chrono::seconds(60))->score("q", {"a", "b", "c"});
  ASSERT_TRUE(answered.ok());
  EXPECT_EQ(answered->size(), 3u);
}

// Scores every passage 1 and notes the thread it scored on.
class ThreadNotingReranker : public models::RerankModel {
 public:
  Result<std::vector<float>, std::string> score(const std::string&, const std::vector<std::string>& passages) override {
    // Scoring may run on a different thread from the one that later asks for thread() and name(),
    // so the mutex guards both values.
    std::lock_guard lock(mutex_);
    thread_ = std::this_thread::get_id();
    auto name = platform::current_thread_name();
    name_ = name.ok() ? name.value() : "";
    return std::vector<float>(passages.size(), 1.0f);
  }
  bool fits(const std::string&, const std::string&) override { return true; }
  std::optional<std::pair<uint64_t, uint32_t>> pair_tokens(const std::string&, const std::string&) override {
    return std::nullopt;
  }
  std::thread::id thread() {
    std::lock_guard lock(mutex_);
    return thread_;
  }
  std::string name() {
    std::lock_guard lock(mutex_);
    return name_;
  }

 private:
  std::mutex mutex_;
  std::thread::id thread_;
  std::string name_;
};

TEST(RerankWithDeadline, CountsTheMissedDeadlinesAlone) {
  auto gated = std::make_shared<GatedReranker>();
  // The same closed gate as above, but through the guard, whose counters tell a missed deadline
  // from a refusal.
  RerankGuard guard{gated, std::chrono::milliseconds(20)};
  auto missed = rerank_with_deadline(guard, "q", {"a"});
  ASSERT_FALSE(missed.ok());
  EXPECT_EQ(missed.error(), "reranker missed its 20 ms deadline");
  EXPECT_EQ(guard.missed->load(), 1u);
  auto refused = rerank_with_deadline(guard, "q", {"a"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "reranker stalled: an earlier call has not returned");
  EXPECT_EQ(guard.missed->load(), 1u) << "a refusal while stalled misses no deadline";

  gated->open();
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The stalled counter falls back to zero only when the blocked call has returned. The limit of
  // 10 seconds keeps a hang from blocking the whole run.
  while (guard.stalled->load() > 0 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(guard.stalled->load(), 0u);
  guard.deadline = std::chrono::seconds(60);
  ASSERT_TRUE(rerank_with_deadline(guard, "q", {"a", "b"}).ok());
  // Still 1: a call answered in time leaves the count as it was.
  EXPECT_EQ(guard.missed->load(), 1u);
}

TEST(RerankWithDeadline, ScoresOnAThreadNamedForIt) {
  auto noting = std::make_shared<ThreadNotingReranker>();
  auto scores = with_rerank_deadline(noting, std::chrono::seconds(60))->score("q", {"a", "b"});
  ASSERT_TRUE(scores.ok()) << scores.error();
  EXPECT_EQ(scores->size(), 2u);
  EXPECT_NE(noting->thread(), std::this_thread::get_id());
  // The name has 15 characters, the most Linux keeps for a thread, so a longer one could not be
  // read back whole.
  EXPECT_EQ(noting->name(), "rerank-deadline");
}

// In a child that may start no thread (a user's process limit of 0, which
// root passes over, so a root child first becomes another user), the call
// is scored on the calling thread, past a deadline it could not keep.
TEST(RerankWithDeadline, WithNoThreadToStartScoresOnTheCallingThread) {
  // The limit cannot simply be lifted again, so it is set in a child. The child leaves only
  // through _exit, which skips the parent's exit handlers and buffered output, and reports its
  // result as the exit code.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Groups are changed before the user, because giving up root first would take away the right
    // to change them. Real, effective and saved ids are all set, so none of them stays root.
    if (::geteuid() == 0 && (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0))
      ::_exit(10);
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) ::_exit(11);
    try {
      // Proves the limit works before relying on it: std::thread throws std::system_error when no
      // thread can be started, and that is the outcome wanted here.
      std::thread([] {}).join();
      ::_exit(12);  // the limit did not hold: nothing here would show
    } catch (const std::system_error&) {
    }
    auto noting = std::make_shared<ThreadNotingReranker>();
    // An exception must not leave this block, or the child would carry on inside the test
    // framework as a second copy of the run.
    try {
      auto scores = with_rerank_deadline(noting, std::chrono::milliseconds(1))->score("q", {"a", "b", "c"});
      if (!scores.ok() || scores->size() != 3) ::_exit(13);
    } catch (...) {
      ::_exit(14);
    }
    ::_exit(noting->thread() == std::this_thread::get_id() ? 0 : 15);
  }
  int status = 0;
  // Waiting for this very child also reaps it. The exit code is meaningful only if the child
  // exited by itself, hence the check before it is read.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended on signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10-12: the limit could not be set up; 13: no answer; 14: the call threw; "
                                       "15: scored on another thread";
}

class RankingStartUp : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"TAVELQUORN_RERANK", "TAVELQUORN_RANKER", "TAVELQUORN_RERANKER_MODEL_PATH",
                             "TAVELQUORN_RANKER_MODEL_PATH", "TAVELQUORN_MODEL_ISOLATION"})
      env_.set(name, std::nullopt);
    // The client configuration is looked up under this folder, so a test sees only the one it
    // writes itself and never that of the person running it.
    env_.set("XDG_CONFIG_HOME", dir_.path().string());
    store_ = engine::testing::open_or_die(dir_ / "store");
  }
  tq::testing::TempDir dir_{"tq-rank-setup"};
  testing::ScopedEnv env_;
  // Declared last and so destroyed first: the store closes before its directory and the
  // environment are put back.
  std::unique_ptr<engine::Store> store_;
};

TEST_F(RankingStartUp, OffForEachReason) {
  testing::LogCapture capture;
  env_.set("TAVELQUORN_RERANK", " 0 ");
  setup_reranker(*store_, true);
  // Unlike "0", the word "off" does not switch the reranker off. Set-up goes on and stops only
  // because no model file is found, which is why the second line gives that reason.
  env_.set("TAVELQUORN_RERANK", "off");
  setup_reranker(*store_, true);
  setup_ranker(*store_, true);
  env_.set("TAVELQUORN_RERANKER_MODEL_PATH", (dir_ / "missing.gguf").string());
  setup_reranker(*store_, true);
  // The same failure again, but with false as the last argument it writes no line: five calls
  // leave four lines.
  setup_reranker(*store_, false);
  EXPECT_FALSE(engine::StoreTestPeer(*store_).recall_settings().ranking.reranker);
  const std::vector<std::string> lines = capture.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "[tavelquorn-daemon diag] reranker: off (TAVELQUORN_RERANK=0)");
  EXPECT_EQ(lines[1], "[tavelquorn-daemon diag] reranker: off (no model file)");
  EXPECT_EQ(lines[2], "[tavelquorn-daemon diag] ranker: off (no reranker)");
  // rfind with position 0 matches only at the start of the line, which leaves the loader's own
  // explanation after the path open.
  EXPECT_EQ(lines[3].rfind("[tavelquorn-daemon diag] reranker: off (could not load " + (dir_ / "missing.gguf").string(), 0), 0u)
      << lines[3];
}

TEST_F(RankingStartUp, InProcessRerankerAndItsSettings) {
  env_.set("TAVELQUORN_RERANKER_MODEL_PATH", std::string(TQ_TEST_MODELS_DIR) + "/tiny-rerank.gguf");
  env_.set("TAVELQUORN_RERANK_THREADS", "2");
  env_.set("TAVELQUORN_RANKER_MODEL_PATH", (dir_ / "missing.json.gz").string());
  testing::LogCapture capture;
  // The order matters: the ranker refuses to start without a reranker, so the failed load expected
  // below is reached only once the reranker is in place.
  setup_reranker(*store_, true);
  setup_ranker(*store_, true);
  const ranking::RankingSettings& ranking = engine::StoreTestPeer(*store_).recall_settings().ranking;
  ASSERT_TRUE(ranking.reranker);
  EXPECT_EQ(ranking.rerank_depth, 20u);
  EXPECT_FALSE(ranking.learned_ranker_on);
  // The expected text stops before the load time, which differs from run to run.
  EXPECT_TRUE(capture.contains("[tavelquorn-daemon diag] reranker: on " + std::string(TQ_TEST_MODELS_DIR) +
                               "/tiny-rerank.gguf threads=2 (load took "));
  EXPECT_TRUE(capture.contains("[tavelquorn-daemon diag] ranker: off (load failed: "));
  auto scores = ranking.reranker->score("cats", {"a cat sat", "dogs"});
  ASSERT_TRUE(scores.ok()) << scores.error();
  EXPECT_EQ(scores->size(), 2u);
}

// A reranker path from another program's configuration is opened only by a
// worker; when the worker program cannot run, the reranker stays off rather
// than load that file here.
TEST_F(RankingStartUp, ConfiguredElsewhereLoadsOnlyInAWorker) {
  fs::create_directories(dir_ / "Claude");
  testing::write_text(dir_ / "Claude" / "claude_desktop_config.json",
                      R"({"mcpServers": {"tavelquorn": {"env": {"TAVELQUORN_RERANKER_MODEL_PATH": ")" +
                          std::string(TQ_TEST_MODELS_DIR) + R"(/tiny-rerank.gguf"}}}})");
  // This program does not exist, so no worker can start, although the model file itself is present
  // and would load.
  env_.set("TAVELQUORN_MODEL_WORKER_BIN", (dir_ / "no-such-worker").string());
  testing::LogCapture capture;
  setup_reranker(*store_, true);
  EXPECT_FALSE(engine::StoreTestPeer(*store_).recall_settings().ranking.reranker);
  EXPECT_TRUE(capture.contains("comes from the Claude Desktop configuration and is loaded only in a model worker"));

  // Only the worker program changes; the configuration stays. That the reranker now comes on shows
  // that the missing worker alone had kept it off.
  env_.set("TAVELQUORN_MODEL_WORKER_BIN", std::string(TQ_BIN_DIR) + "/tavelquorn_model_worker");
  setup_reranker(*store_, true);
  ASSERT_TRUE(engine::StoreTestPeer(*store_).recall_settings().ranking.reranker);
  EXPECT_TRUE(capture.contains("reranker: on (isolated) "));
}

}  // namespace
}  // namespace tq::daemon
