// The time of one decode on the tiny generated model by the number of save
// jobs packed into it (1 to 16, each a short document and its query, as an
// interactive save sends) and by embedding thread count, on one context
// made as the worker threads make theirs: alone in the process, and with
// two more contexts whose compute threads exist and idle, as the query and
// document threads' do in the daemon. Each setting is a child process of
// its own (the thread count is read once per process), started with the
// model programs' wait policy. Per decode: its tokens, the median and
// quartiles of its wall time, the decoding thread's and the process's CPU
// time, and the time to tokenize its texts (done by the callers, outside
// the decode), and the median time of the same jobs in the packs of at
// most kEmbedTokensPerDecode tokens the embedder cuts them into, one after
// the other.
// The floor is one job on one thread, in the same run; beside each row,
// its time per job against that. Not part of CI; prints the machine's
// cores and load.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/child_process.h"
#include "common/machine.h"
#include "models/embed_worker.h"
#include "models/llama_embedder.h"
#include "models/thread_wait_policy.h"

namespace {

using namespace tq;
using Clock = std::chrono::steady_clock;
constexpr const char* kChildFlag = "--one-setting";
constexpr int kJobCounts[] = {1, 2, 4, 8, 16};

double cpu_ms(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

std::string remember_text(int client, int n) {
  return "client " + std::to_string(client) + " saved note " + std::to_string(n) +
         " about the garden, the invoice and the flight on Tuesday";
}

// Idle contexts of their own threads, each decoded once so that its
// compute threads exist, kept until the object goes.
class IdleContexts {
 public:
  IdleContexts(llama_model* model, const models::EmbedContextSettings& settings, int count) {
    for (int i = 0; i < count; ++i) threads_.emplace_back([=, this] { hold(model, settings); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ready_ == count; });
  }
  ~IdleContexts() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

 private:
  void hold(llama_model* model, const models::EmbedContextSettings& settings) {
    auto context = models::make_embed_context(model, settings);
    if (context.ok()) {
      models::TokenBatch batch(static_cast<int32_t>(settings.context_size));
      auto warm = models::tokenize_text(llama_model_get_vocab(model), "warm", true, true);
      if (warm.ok()) (void)models::embed_batch(context->get(), batch, std::span(&warm.value(), 1));
    }
    std::unique_lock lock(mutex_);
    ++ready_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return done_; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int ready_ = 0;
  bool done_ = false;
  std::vector<std::thread> threads_;
};

// The child: for each job count, many decodes; one line of figures each.
int decode_under_settings(bool others) {
  auto backend = models::init_llama_backend();
  if (!backend.ok()) return 1;
  llama_model_params params = llama_model_default_params();
  params.n_gpu_layers = 0;
  const std::string path = (std::filesystem::path(TQ_TEST_MODELS_DIR) / "tiny-embed.gguf").string();
  models::SharedLlamaModel model = models::adopt_llama_model(llama_model_load_from_file(path.c_str(), params));
  if (!model) return 1;
  const models::EmbedContextSettings settings{models::kEmbedContextSize, false, models::kEmbedSequencesPerDecode,
                                              models::kEmbedTokensPerDecode};
  IdleContexts idle(model.get(), settings, others ? 2 : 0);
  auto context = models::make_embed_context(model.get(), settings);
  if (!context.ok()) return 1;
  models::TokenBatch batch(static_cast<int32_t>(settings.context_size));
  const llama_vocab* vocab = llama_model_get_vocab(model.get());
  constexpr int kWarm = 20;
  constexpr int kDecodes = 300;
  for (int jobs : kJobCounts) {
    std::vector<double> wall, split_wall;
    double thread_cpu = 0, process_cpu = 0, tokenize = 0;
    size_t tokens = 0;
    for (int round = 0; round < kWarm + kDecodes; ++round) {
      std::vector<std::vector<llama_token>> sequences;
      const double tokenize_started = cpu_ms(CLOCK_THREAD_CPUTIME_ID);
      for (int job = 0; job < jobs; ++job) {
        const std::string text = remember_text(job, round);
        for (std::string_view prefix : {models::kDocumentPrefix, models::kQueryPrefix}) {
          auto tokens = models::tokenize_text(vocab, std::string(prefix) + text, true, true);
          if (!tokens.ok()) return 1;
          sequences.push_back(std::move(tokens).value());
        }
      }
      const double thread_started = cpu_ms(CLOCK_THREAD_CPUTIME_ID);
      const double process_started = cpu_ms(CLOCK_PROCESS_CPUTIME_ID);
      const auto started = Clock::now();
      if (!models::embed_batch(context->get(), batch, sequences).ok()) return 1;
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
      const double thread_ended = cpu_ms(CLOCK_THREAD_CPUTIME_ID);
      const double process_ended = cpu_ms(CLOCK_PROCESS_CPUTIME_ID);
      // The same sequences again, in the packs the embedder cuts them into.
      const auto split_started = Clock::now();
      const std::span<const std::vector<llama_token>> all(sequences);
      for (const models::SequenceRange& pack :
           models::pack_sequences(sequences, models::kEmbedTokensPerDecode, models::kEmbedSequencesPerDecode)) {
        if (!models::embed_batch(context->get(), batch, all.subspan(pack.first, pack.end - pack.first)).ok()) return 1;
      }
      const double split_ms = std::chrono::duration<double, std::milli>(Clock::now() - split_started).count();
      if (round < kWarm) continue;
      wall.push_back(ms);
      split_wall.push_back(split_ms);
      tokens = 0;
      for (const std::vector<llama_token>& sequence : sequences) tokens += sequence.size();
      thread_cpu += thread_ended - thread_started;
      process_cpu += process_ended - process_started;
      tokenize += thread_started - tokenize_started;
    }
    std::sort(wall.begin(), wall.end());
    std::sort(split_wall.begin(), split_wall.end());
    std::printf("%d %zu %.3f %.3f %.3f %.3f %.3f %.3f %.3f\n", jobs, tokens, wall[wall.size() / 4],
                wall[wall.size() / 2], wall[wall.size() * 3 / 4], thread_cpu / kDecodes, process_cpu / kDecodes,
                tokenize / kDecodes, split_wall[split_wall.size() / 2]);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == kChildFlag) return decode_under_settings(std::string(argv[2]) == "others");
  (void)models::start_with_short_thread_spins(argv);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  bench::print_machine();
  std::printf("one decode of N save jobs (a document and its query each) on the tiny model, ms\n"
              "  %-7s %-7s %5s %7s %8s %8s %8s %10s %11s %9s %12s %10s\n",
              "threads", "others", "jobs", "tokens", "p25", "median", "p75", "thread CPU", "process CPU", "tokenize",
              "per job/floor", "in packs");
  double floor = 0;
  for (int threads : {1, 2, 4}) {
    for (const char* others : {"none", "others"}) {
      const bench::ChildRun run = bench::run_child(
          {"env", "TAVELQUORN_EMBED_THREADS=" + std::to_string(threads), self, kChildFlag, others}, true);
      if (run.code != 0) {
        std::fprintf(stderr, "the child for %d thread(s), %s, failed\n", threads, others);
        return 1;
      }
      const char* line = run.out.c_str();
      for (int row = 0; row < static_cast<int>(std::size(kJobCounts)); ++row) {
        int jobs = 0, tokens = 0, used = 0;
        double p25 = 0, median = 0, p75 = 0, thread_cpu = 0, process_cpu = 0, tokenize = 0, split = 0;
        if (std::sscanf(line, "%d %d %lf %lf %lf %lf %lf %lf %lf%n", &jobs, &tokens, &p25, &median, &p75, &thread_cpu,
                        &process_cpu, &tokenize, &split, &used) != 9) {
          std::fprintf(stderr, "the child for %d thread(s), %s, printed no figures\n", threads, others);
          return 1;
        }
        line += used;
        if (threads == 1 && jobs == 1 && std::string(others) == "none") floor = median;
        std::printf("  %-7d %-7s %5d %7d %8.3f %8.3f %8.3f %10.3f %11.3f %9.3f %12.2f %10.3f\n", threads, others, jobs,
                    tokens, p25, median, p75, thread_cpu, process_cpu, tokenize,
                    floor > 0 ? median / jobs / floor : 0.0, split);
      }
      std::fflush(stdout);
    }
  }
  std::printf("  floor: one job's decode on one thread, alone: %.3f ms\n", floor);
  bench::print_machine();
  return 0;
}
