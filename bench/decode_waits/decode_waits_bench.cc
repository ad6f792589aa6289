// The time of one decode of one short piece on the tiny generated model, on
// the interactive save's thread, with every embedding thread of the process
// started (queries, documents, saves), so that the compute threads of all
// three contexts exist as in the daemon, by embedding thread count (1 to 4)
// and OpenMP wait setting: passive with the short spin, passive with no
// spin, and active with the same short spin (what the model programs start
// with). libgomp reads them when it loads, so each row is a child process
// of its own with its settings in the environment. Beside each, the compute
// threads libgomp manages (1 + the three pools of the count less one)
// against the cores the process may run on: past them libgomp spins a count
// of its own at a barrier whatever count it was given, none under the
// passive policy. The floor is one thread's decode, which
// has no barrier to wait at, in the same run. Prints the medians and
// quartiles of many decodes, the process's CPU time per decode, and the
// machine's cores and load. Not part of CI.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "common/machine.h"
#include "models/llama_embedder.h"
#include "platform/usable_cores.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kChildFlag = "--one-setting";

double process_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The child: many decodes under the settings it was started with; one line
// of figures, in ms.
int decode_under_settings() {
  using namespace tq;
  auto loaded = models::LlamaEmbedder::load(std::filesystem::path(TQ_TEST_MODELS_DIR) / "tiny-embed.gguf");
  if (!loaded.ok()) {
    std::fprintf(stderr, "embedder: %s\n", loaded.error().to_string().c_str());
    return 1;
  }
  const models::LlamaEmbedder& embedder = loaded.value();
  // Every context decodes once, so that each has its compute threads.
  if (!embedder.embed_query("warm").ok() || !embedder.embed_document("warm").ok()) return 1;
  constexpr int kWarm = 20;
  constexpr int kDecodes = 400;
  std::vector<double> ms;
  const double cpu_before = process_cpu_seconds();
  for (int i = 0; i < kWarm + kDecodes; ++i) {
    const std::string text = "note " + std::to_string(i) + " about the garden, the invoice and the flight on Tuesday";
    const auto started = Clock::now();
    if (!embedder.embed_document_interactive(text).ok()) return 1;
    if (i >= kWarm) ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
  }
  const double cpu_ms = (process_cpu_seconds() - cpu_before) * 1000.0 / (kWarm + kDecodes);
  std::sort(ms.begin(), ms.end());
  std::printf("%.3f %.3f %.3f %.3f\n", ms[ms.size() / 4], ms[ms.size() / 2], ms[ms.size() * 3 / 4], cpu_ms);
  return 0;
}

struct WaitSetting {
  const char* name;
  std::vector<std::string> env;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace tq;
  if (argc > 1 && std::string(argv[1]) == kChildFlag) return decode_under_settings();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const int cores = static_cast<int>(platform::usable_cores());
  const WaitSetting settings[] = {
      {"passive, spin 10000", {"OMP_WAIT_POLICY=PASSIVE", "GOMP_SPINCOUNT=10000"}},
      {"passive, no spin", {"OMP_WAIT_POLICY=PASSIVE", "GOMP_SPINCOUNT=0"}},
      {"active, spin 10000", {"OMP_WAIT_POLICY=ACTIVE", "GOMP_SPINCOUNT=10000"}},
  };
  bench::print_machine();
  std::printf("one decode of one short piece on the save thread, ms; libgomp's managed threads against %d usable "
              "cores\n  %-8s %-22s %8s %8s %8s %8s %10s\n",
              cores, "threads", "wait", "managed", "p25", "median", "p75", "CPU/decode");
  double floor = 0;
  for (int threads = 1; threads <= 4; ++threads) {
    const int managed = 1 + 3 * (threads - 1);
    for (const WaitSetting& setting : settings) {
      std::vector<std::string> args{"env", "TAVELQUORN_EMBED_THREADS=" + std::to_string(threads)};
      args.insert(args.end(), setting.env.begin(), setting.env.end());
      args.push_back(self);
      args.push_back(kChildFlag);
      const bench::ChildRun run = bench::run_child(args, true);
      double p25 = 0, median = 0, p75 = 0, cpu = 0;
      if (run.code != 0 || std::sscanf(run.out.c_str(), "%lf %lf %lf %lf", &p25, &median, &p75, &cpu) != 4) {
        std::fprintf(stderr, "the child for %d thread(s), %s, failed\n", threads, setting.name);
        return 1;
      }
      if (threads == 1 && (floor == 0 || median < floor)) floor = median;
      std::printf("  %-8d %-22s %4d%s%-3s %8.3f %8.3f %8.3f %10.3f\n", threads, setting.name, managed,
                  managed > cores ? " > " : " <= ", "", p25, median, p75, cpu);
      std::fflush(stdout);
    }
  }
  std::printf("  floor: one thread's decode, no barrier: %.3f ms\n", floor);
  bench::print_machine();
  return 0;
}
