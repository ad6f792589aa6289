/*
 * Turns environment settings and model files into the ranking settings of an open store, and
 * limits how long a scoring call may hold its caller. setup_reranker has to run before
 * setup_ranker, which gives up when the store's settings hold no reranker. A scoring request goes
 * through the installed wrapper to rerank_with_deadline, which gives the work to a detached thread
 * and waits on a one-shot channel. Waiter and thread settle through a shared atomic state which of
 * them came first, and the stalled count turns later requests away while an abandoned one still
 * runs.
 */
#include "daemon/ranking_setup.h"

#include <atomic>
#include <system_error>
#include <thread>

#include "base/settings.h"
#include "base/text.h"
#include "local_state/daemon_log.h"
#include "local_state/well_known_paths.h"
#include "engine/store.h"
#include "models/model_isolation.h"
#include "models/model_settings.h"
#include "models/worker_models.h"
#include "records/ranker_file.h"

namespace tq::daemon {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kDefaultRerankDeadline{8000};

// One guard is kept for the wrapper's whole life, so a score that ran late makes the next score
// refuse at once. Only score is put under the deadline: fits and pair_tokens go straight to the
// model on the caller's thread.
class DeadlineRerankModel : public models::RerankModel {
 public:
  explicit DeadlineRerankModel(RerankGuard guard) : guard_(std::move(guard)) {}

  Result<std::vector<float>, std::string> score(const std::string& query,
                                                 const std::vector<std::string>& passages) override {
    return rerank_with_deadline(guard_, query, passages);
  }
  bool fits(const std::string& query, const std::string& passage) override { return guard_.model->fits(query, passage); }
  std::optional<std::pair<uint64_t, uint32_t>> pair_tokens(const std::string& query,
                                                           const std::string& passage) override {
    return guard_.model->pair_tokens(query, passage);
  }
  bool stalled() override { return guard_.stalled->load() > 0; }

 private:
  RerankGuard guard_;
};

// The accepted list holds only "0", compared after trimming, so " 0 " switches the model off while
// a word such as "off" is no match.
bool switched_off(const char* variable) {
  return base::read_token(base::env_text_now(variable), {"0"}, base::Trim::kWhiteSpace, base::LetterCase::kExact);
}

}  // namespace

models::RerankReply rerank_with_deadline(RerankGuard& guard, const std::string& query,
                                         const std::vector<std::string>& passages) {
  // Without this check each request to a model that hangs would leave one more detached thread
  // behind.
  if (guard.stalled->load() > 0) return make_err(std::string("reranker stalled: an earlier call has not returned"));
  auto [sender, receiver] = models::OneShot<models::RerankReply>::make();
  // Shared ownership, because the scoring thread may still need the state after this function has
  // timed out and returned.
  auto done = std::make_shared<std::atomic<uint8_t>>(static_cast<uint8_t>(models::RerankDone::Running));
  try {
    // guard.model is passed without a move, since the fallback in the catch block still scores
    // with it.
    std::thread(models::rerank_call_thread,
                models::RerankCall{query, passages, guard.model, std::move(sender), done, guard.stalled})
        .detach();
  } catch (const std::system_error&) {
    // No thread to spare: scoring here, however long it takes, still
    // gives the recall its ranking, where failing would lose it.
    return guard.model->score(query, passages);
  }
  std::optional<models::RerankReply> reply;
  switch (receiver.wait_for(guard.deadline, reply)) {
    case models::RecvStatus::kItem:
      return std::move(*reply);
    // The sending end went away without an answer, so waiting out the rest of the deadline would
    // gain nothing.
    case models::RecvStatus::kClosed:
      return make_err(std::string(models::kRerankerNoAnswer));
    case models::RecvStatus::kTimeout:
      break;
  }
  // Counted as stalled first, so the late call's own decrement finds it.
  guard.stalled->fetch_add(1);
  uint8_t running = static_cast<uint8_t>(models::RerankDone::Running);
  // Settles the race at the deadline. If the state is still Running it becomes Abandoned, and the
  // count added above stays until the late call takes it back. If the thread has changed the state
  // already, the exchange fails and this side must undo its own count, or the reranker would look
  // stalled from then on.
  if (!done->compare_exchange_strong(running, static_cast<uint8_t>(models::RerankDone::Abandoned))) {
    // It finished just now: its answer is there to take.
    guard.stalled->fetch_sub(1);
    // A zero wait only collects an answer that has been sent already.
    if (receiver.wait_for(std::chrono::milliseconds(0), reply) == models::RecvStatus::kItem) return std::move(*reply);
    return make_err(std::string(models::kRerankerNoAnswer));
  }
  guard.missed->fetch_add(1);
  return make_err("reranker missed its " + std::to_string(guard.deadline.count()) + " ms deadline");
}

// The cap of 8 applies to the processor count alone: "12" gives 12 threads, while an unset value
// gives 8 on 16 processors and 4 on 4. "0" and "-3" are treated like an unset value.
uint32_t rerank_threads_from(const std::optional<std::string>& value, unsigned processors) {
  if (std::optional<int64_t> n = base::parse_integer(value); n && *n > 0 && *n <= INT32_MAX)
    return static_cast<uint32_t>(*n);
  if (processors == 0) return 2;
  return std::min(processors, 8u);
}

uint32_t rerank_thread_count() {
  return rerank_threads_from(base::env_text_now("TAVELQUORN_RERANK_THREADS"), models::logical_processors());
}

std::optional<std::chrono::milliseconds> rerank_deadline_from(const std::optional<std::string>& value) {
  std::optional<uint64_t> ms = base::parse_count(value);
  // The upper bound keeps the cast to a signed count below from overflowing into a negative
  // deadline.
  if (!ms || *ms > static_cast<uint64_t>(std::chrono::milliseconds::max().count())) return kDefaultRerankDeadline;
  // An empty result means "no deadline" and is not the same as an unset variable: "0" gives none,
  // "1500" gives 1500 ms and "abc" gives 8000 ms.
  if (*ms == 0) return std::nullopt;
  return std::chrono::milliseconds(static_cast<int64_t>(*ms));
}

std::shared_ptr<models::RerankModel> with_rerank_deadline(std::shared_ptr<models::RerankModel> reranker,
                                                          std::optional<std::chrono::milliseconds> deadline) {
  if (!deadline) return reranker;
  // The guard's two counters take their default initializers here, so every wrapper starts with
  // fresh counts of its own.
  return std::make_shared<DeadlineRerankModel>(RerankGuard{std::move(reranker), *deadline});
}

// Tries a worker first when the path demands one or isolation is wanted, then loads in process if
// that is allowed. Every early return leaves the store's ranking settings as they were.
void setup_reranker(engine::Store& store, bool diagnostics) {
  if (switched_off("TAVELQUORN_RERANK")) {
    diag_line(diagnostics, "reranker: off (TAVELQUORN_RERANK=0)");
    return;
  }
  std::optional<ResolvedPath> path = resolve_reranker_model_path();
  if (!path) {
    diag_line(diagnostics, "reranker: off (no model file)");
    return;
  }
  const uint32_t threads = rerank_thread_count();
  const Clock::time_point started = Clock::now();
  // A path from another program's configuration never loads into this
  // process: only a worker may open it.
  const bool worker_only = path->source == PathSource::kClientConfig;

  std::shared_ptr<models::RerankModel> reranker;
  std::string label;
  if (worker_only || models::model_isolation_wanted()) {
    auto worker = models::ModelWorker::start(
        "reranker", models::reranker_worker_command(path->path, static_cast<int32_t>(threads)));
    if (worker.ok()) {
      reranker = std::make_shared<models::WorkerReranker>(std::move(worker).value());
      label = "(isolated) ";
    } else if (worker_only) {
      diag_line(diagnostics, "reranker: off (" + path->path.string() +
                                 " comes from the Claude Desktop configuration and is loaded only in a model "
                                 "worker, which did not start: " + worker.error().message + ")");
      return;
    } else {
      // Falls through with reranker still null, which is what makes the in-process load below run;
      // label stays empty, so the final line does not say "isolated".
      diag_line(diagnostics, "reranker isolation failed (" + worker.error().message + "); loading in process");
    }
  }
  if (!reranker) {
    auto loaded = models::Reranker::load(path->path, models::daemon_reranker_options(threads));
    if (!loaded.ok()) {
      diag_line(diagnostics, "reranker: off (could not load " + path->path.string() + ": " + loaded.error().message() + ")");
      return;
    }
    reranker = std::make_shared<models::InProcessRerankModel>(std::move(loaded).value());
  }
  // Worker and in-process models alike get the deadline, so this has to come after both ways of
  // loading and before the store is given the reranker.
  reranker = with_rerank_deadline(std::move(reranker),
                                  rerank_deadline_from(base::env_text_now("TAVELQUORN_RERANK_DEADLINE_MS")));
  store.set_ranking(ranking::RankingSettings::with_reranker(store.properties().ranking, reranker));
  diag_line(diagnostics, "reranker: on " + label + path->path.string() + " threads=" + std::to_string(threads) +
                             " (load took " + compact_duration(Clock::now() - started) + ")");
}

void setup_ranker(engine::Store& store, bool diagnostics) {
  // Looks at what setup_reranker installed, not at its switch, so a reranker that failed to load
  // turns the ranker off too.
  if (!store.properties().ranking.reranker) {
    diag_line(diagnostics, "ranker: off (no reranker)");
    return;
  }
  if (switched_off("TAVELQUORN_RANKER")) {
    diag_line(diagnostics, "ranker: off (TAVELQUORN_RANKER=0)");
    return;
  }
  std::optional<std::filesystem::path> path = ranker_model_path();
  if (!path) {
    diag_line(diagnostics, "ranker: off (no model file)");
    return;
  }
  const Clock::time_point started = Clock::now();
  auto loaded = records::load_ranker_model(*path);
  if (!loaded.ok()) {
    diag_line(diagnostics, "ranker: off (load failed: " + loaded.error() + ")");
    return;
  }
  // Starts from the store's current settings, which by now carry the reranker, and replaces them
  // as a whole.
  store.set_ranking(ranking::RankingSettings::with_learned_ranker(
      store.properties().ranking, std::make_shared<const records::LoadedRanker>(std::move(loaded).value())));
  diag_line(diagnostics, "ranker: on " + path->string() + " (load took " + compact_duration(Clock::now() - started) + ")");
}

}  // namespace tq::daemon
