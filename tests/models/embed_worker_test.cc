// One embedder worker thread on the tiny nomic-bert model, fed jobs straight
// onto its queue while it is held: the jobs waiting when it starts a decode
// share it within the decode's limits, each answered with its own vectors,
// a job that fails alone fails alone, and a thread that dies holding jobs
// closes every reply.
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/vector_difference.h"
#include "models/embed_worker.h"
#include "models/llama_backend.h"
#include "models/llama_util.h"
#include "models_test_support.h"

namespace tq::models {
namespace {

using namespace std::chrono_literals;
using tq::testing::relative_difference;
using Sequences = std::vector<std::vector<llama_token>>;

// Far longer than an answer should take. It makes a lost reply fail the test, where an endless
// wait would hang it.
constexpr auto kDeadline = 120s;

// The model is loaded once for the suite and shared. Each test starts its own worker threads on
// it, so queues and decode counts don't carry over from test to test.
class EmbedWorkerThread : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The llama backend has to be initialised before a model is loaded.
    ASSERT_TRUE(init_llama_backend().ok());
    llama_model_params params = llama_model_default_params();
    // Keeps all layers on the CPU, so the results don't depend on the machine's GPU.
    params.n_gpu_layers = 0;
    model_ = adopt_llama_model(llama_model_load_from_file(test::tiny_model("tiny-embed.gguf").c_str(), params));
    ASSERT_NE(model_, nullptr);
  }
  // Gives up the suite's reference here, ahead of the destruction of static objects at exit.
  static void TearDownTestSuite() { model_.reset(); }

  // Returns null after a recorded failure, so each test checks the pointer before using it.
  static std::shared_ptr<EmbedWorker> start(const EmbedContextSettings& settings) {
    auto worker = spawn_embed_worker("tq-test-embed", model_, nullptr, settings, false);
    EXPECT_TRUE(worker.ok()) << (worker.ok() ? "" : worker.error().to_string());
    return worker.ok() ? std::move(worker).value() : nullptr;
  }

  static std::vector<llama_token> tokens_of(const std::string& text) {
    // The worker takes tokens, not text, so the document prefix and the special tokens have to be
    // added here.
    auto tokens = tokenize_text(llama_model_get_vocab(model_.get()), "search_document: " + text, true, true);
    EXPECT_TRUE(tokens.ok());
    return tokens.ok() ? *tokens : std::vector<llama_token>();
  }

  static Sequences sequences_of(const std::vector<std::string>& texts) {
    Sequences out;
    for (const std::string& text : texts) out.push_back(tokens_of(text));
    return out;
  }

  // Splits a one-shot channel: the reply end travels with the job, and the caller keeps the
  // receiver to wait on.
  static OneShot<EmbedReply>::Receiver send(EmbedWorker& worker, Sequences sequences) {
    auto [reply, receiver] = OneShot<EmbedReply>::make();
    EmbedJob job;
    job.sequences = std::move(sequences);
    job.reply = std::move(reply);
    // send_locked expects the caller to hold the queue's mutex. The job is built beforehand, so
    // the lock covers only the push.
    std::lock_guard lock(worker.mutex);
    EXPECT_TRUE(worker.send_locked(std::move(job)));
    // The move is needed: a name from a structured binding is not moved implicitly on return.
    return std::move(receiver);
  }

  // Holds the thread until the promise is kept.
  static std::promise<void> hold(EmbedWorker& worker) {
    // The caller must keep the returned promise and fulfil it once its jobs are queued. Until then
    // the thread waits in this job, and whatever is sent later collects behind it.
    std::promise<void> release;
    EmbedJob job;
    job.hold = release.get_future().share();
    std::lock_guard lock(worker.mutex);
    EXPECT_TRUE(worker.send_locked(std::move(job)));
    return release;
  }

  // Returns nothing, after recording a failure, if the deadline passes or the channel closes
  // without an answer.
  static std::optional<EmbedReply> answer_of(OneShot<EmbedReply>::Receiver& receiver) {
    std::optional<EmbedReply> reply;
    EXPECT_EQ(receiver.wait_for(kDeadline, reply), RecvStatus::kItem);
    return reply;
  }

  // The job's answer when it is the only one the thread has.
  static EmbedReply alone(EmbedWorker& worker, Sequences sequences) {
    // Waits for the answer before returning, so successive calls never have two jobs in the queue
    // to share a decode.
    auto receiver = send(worker, std::move(sequences));
    std::optional<EmbedReply> reply = answer_of(receiver);
    // A missing answer becomes an error, so callers have a single type to check.
    return reply ? std::move(*reply) : make_err(EngineError::embedding("no answer"));
  }

  static inline SharedLlamaModel model_;
};

using test::hellos;

// Jobs of these many texts each, no two neighbouring texts sharing a word.
std::vector<std::vector<std::string>> jobs_of_sizes(const std::vector<size_t>& sizes) {
  size_t total = 0;
  for (size_t size : sizes) total += size;
  // All texts are drawn at once, so they differ across jobs as well as within one.
  const std::vector<std::string> texts = test::distinct_texts(total);
  std::vector<std::vector<std::string>> jobs;
  size_t n = 0;
  for (size_t size : sizes) {
    // Takes the next run of texts: for sizes 1, 2, 1 the jobs get texts 0, then 1 and 2, then 3.
    jobs.emplace_back(texts.begin() + static_cast<std::ptrdiff_t>(n), texts.begin() + static_cast<std::ptrdiff_t>(n + size));
    n += size;
  }
  return jobs;
}

TEST_F(EmbedWorkerThread, JobsWaitingTogetherShareDecodesWithinTheirLimitsAndGetTheirOwnVectors) {
  struct Case {
    const char* name;
    EmbedContextSettings settings;
    std::vector<std::vector<std::string>> jobs;
    // How many decodes the jobs need when all are waiting together. The first case has 16 jobs
    // with 24 texts, under its limit of 64 sequences, so one is enough. In the last case the long
    // job goes alone, and the job after it needs a fourth.
    uint64_t decodes;
  };
  const Case cases[] = {
      {"sixteen callers in one decode", {2048, false, 64}, jobs_of_sizes({1, 2, 1, 3, 1, 1, 2, 1, 1, 1, 4, 1, 1, 2, 1, 1}),
       1},
      // 2+1, then 2 (3 more would pass 4), then 3+1.
      {"more sequences than a decode holds", {2048, false, 4}, jobs_of_sizes({2, 1, 2, 3, 1}), 3},
      // Two of the long texts fill a window of 256 tokens; the short ones
      // ride with them where there is room.
      {"more tokens than a decode holds",
       {256, false, 64},
       {{hellos(100)}, {"kettle on the shelf"}, {hellos(110)}, {hellos(120), "copper pans"}, {"violin in the attic"}},
       2},
      // The same within a wide window and a pack of 256 tokens; a job over
      // the pack goes alone.
      {"more tokens than a pack holds",
       {2048, false, 64, 256},
       {{hellos(100)}, {"kettle on the shelf"}, {hellos(110)}, {hellos(120), "copper pans"}, {"violin in the attic"},
        {hellos(300)}, {"saddle by the door"}},
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<EmbedWorker> worker = start(c.settings);
    ASSERT_NE(worker, nullptr);
    // The vectors each job gets with no company are the reference for the shared run.
    std::vector<Vectors> own;
    for (const std::vector<std::string>& job : c.jobs) {
      EmbedReply reply = alone(*worker, sequences_of(job));
      ASSERT_TRUE(reply.ok()) << reply.error().to_string();
      own.push_back(std::move(reply).value());
    }
    // Read after the reference runs, which decode too, so that the difference covers only the
    // shared run.
    const uint64_t decodes_before = worker->counts->decodes.load();
    // The thread must be held before the first send and released after the last. Otherwise it
    // could start on the first jobs alone, and the number of decodes would depend on timing.
    std::promise<void> release = hold(*worker);
    std::vector<OneShot<EmbedReply>::Receiver> replies;
    for (const std::vector<std::string>& job : c.jobs) replies.push_back(send(*worker, sequences_of(job)));
    release.set_value();
    const std::vector<float>* previous = nullptr;
    for (size_t j = 0; j < c.jobs.size(); ++j) {
      std::optional<EmbedReply> reply = answer_of(replies[j]);
      ASSERT_TRUE(reply && reply->ok()) << j;
      ASSERT_EQ((*reply)->size(), c.jobs[j].size()) << j;
      for (size_t i = 0; i < c.jobs[j].size(); ++i) {
        // Sharing a decode can change float rounding a little, so the vectors are compared within
        // a tolerance and not for equality.
        EXPECT_LT(relative_difference((**reply)[i], own[j][i]), 1e-3) << j << "." << i;
        // A vector handed to the text before it, in this job or the last one, shows.
        const bool both_hellos = c.jobs[j][i].starts_with("hello") && previous != nullptr &&
                                 ((i > 0 && c.jobs[j][i - 1].starts_with("hello")) ||
                                  (i == 0 && c.jobs[j - 1].back().starts_with("hello")));
        // Two neighbouring "hello" texts differ only in length, so their vectors may be too close
        // for this check. The very first text has no neighbour to compare with.
        if (previous != nullptr && !both_hellos) {
          // The bound is ten times the tolerance above, so a vector close to its neighbour's
          // doesn't pass as its own.
          EXPECT_GT(relative_difference((**reply)[i], *previous), 1e-2) << j << "." << i;
        }
        // Points at the reference vector, not the reply, which is gone after this pass. It carries
        // over from one job to the next, and "own" no longer changes, so it stays valid.
        previous = &own[j][i];
      }
    }
    EXPECT_EQ(worker->counts->decodes.load() - decodes_before, c.decodes);
  }
}

TEST_F(EmbedWorkerThread, AJobThatFailsAloneFailsAloneAmongOthers) {
  const std::vector<std::vector<std::string>> good = jobs_of_sizes({1, 2, 1});
  std::shared_ptr<EmbedWorker> worker = start({2048, false, 64});
  ASSERT_NE(worker, nullptr);
  // A token the vocabulary does not have: the decode refuses the batch.
  Sequences bad = sequences_of({"the kettle"});
  // Valid ids run from 0 to the vocabulary size minus one, so this one is past the end.
  bad[0][1] = llama_vocab_n_tokens(llama_model_get_vocab(model_.get())) + 5;
  // The sequences are copied, because the same bad job is sent again in each round below.
  const EmbedReply bad_alone = alone(*worker, bad);
  ASSERT_FALSE(bad_alone.ok());
  std::vector<Vectors> own;
  for (const std::vector<std::string>& job : good) own.push_back(*alone(*worker, sequences_of(job)));

  // With three good jobs there are four places for the bad one: first, last and the two between.
  for (size_t bad_at = 0; bad_at <= good.size(); ++bad_at) {
    SCOPED_TRACE("the failing job at " + std::to_string(bad_at));
    std::promise<void> release = hold(*worker);
    std::vector<OneShot<EmbedReply>::Receiver> replies;
    for (size_t j = 0; j <= good.size(); ++j) {
      if (j == bad_at) {
        replies.push_back(send(*worker, bad));
      } else {
        // Skips the bad job's place. With the bad job at 1, j = 0, 2 and 3 send good jobs 0, 1 and
        // 2.
        replies.push_back(send(*worker, sequences_of(good[j < bad_at ? j : j - 1])));
      }
    }
    release.set_value();
    for (size_t j = 0; j < replies.size(); ++j) {
      std::optional<EmbedReply> reply = answer_of(replies[j]);
      ASSERT_TRUE(reply.has_value()) << j;
      if (j == bad_at) {
        ASSERT_FALSE(reply->ok());
        // The error must read as it does when the job runs alone, with no trace of the jobs it
        // shared a batch with.
        EXPECT_EQ(reply->error().to_string(), bad_alone.error().to_string());
        continue;
      }
      ASSERT_TRUE(reply->ok()) << j << ": " << reply->error().to_string();
      const Vectors& expected = own[j < bad_at ? j : j - 1];
      ASSERT_EQ((*reply)->size(), expected.size());
      // The good jobs still get their right vectors, although a decode with the bad token in it is
      // refused.
      for (size_t i = 0; i < expected.size(); ++i) EXPECT_LT(relative_difference((**reply)[i], expected[i]), 1e-3);
    }
  }
}

TEST_F(EmbedWorkerThread, AThreadThatDiesHoldingJobsClosesEveryReply) {
  std::shared_ptr<EmbedWorker> worker = start({2048, false, 64});
  ASSERT_NE(worker, nullptr);
  // Holding the thread gets all five jobs into the queue first. If it ended earlier, the later
  // sends would be refused.
  std::promise<void> release = hold(*worker);
  std::vector<OneShot<EmbedReply>::Receiver> replies;
  for (const std::vector<std::string>& job : jobs_of_sizes({1, 2})) replies.push_back(send(*worker, sequences_of(job)));
  {
    auto [reply, receiver] = OneShot<EmbedReply>::make();
    EmbedJob job;
    // This job ends the thread when its turn comes. It carries a reply too, so its own sender is
    // also among those checked.
    job.end_thread = true;
    job.reply = std::move(reply);
    std::lock_guard lock(worker->mutex);
    ASSERT_TRUE(worker->send_locked(std::move(job)));
    replies.push_back(std::move(receiver));
  }
  // These two jobs stand behind the one that ends the thread, so the thread never comes to them.
  for (const std::vector<std::string>& job : jobs_of_sizes({1, 1})) replies.push_back(send(*worker, sequences_of(job)));
  release.set_value();
  for (size_t j = 0; j < replies.size(); ++j) {
    std::optional<EmbedReply> reply;
    // kClosed means the reply end was dropped without an answer. It must come for the jobs ahead
    // of the fatal one as well as those behind it, so that no caller waits out the deadline.
    EXPECT_EQ(replies[j].wait_for(kDeadline, reply), RecvStatus::kClosed) << j;
  }
  // The queue went with the thread.
  std::lock_guard lock(worker->mutex);
  // Once the thread is gone a send is refused at once, so a new job can't sit in a queue that
  // nobody reads.
  EXPECT_FALSE(worker->send_locked(EmbedJob{}));
}

}  // namespace
}  // namespace tq::models
