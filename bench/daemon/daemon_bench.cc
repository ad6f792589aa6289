// The daemon's start-up: the time from starting tavelquorn_daemon until it
// says it listens, on stores of 0 and 100,000 memories (1,000,000 with
// TQ_BENCH_DAEMON_1M=1), next to what the start-up is made of, measured in
// the same run on the same files: the bare store open (open_store in a
// fresh process) and the embedding model's load. The daemon runs on the
// tiny generated embedding model; the stores carry its identity and 64-wide
// vectors with short texts. Each store is built once under
// /var/cache/tavelquorn/bench (TQ_BENCH_DIR overrides) and copied for every
// start, since a start writes to its store. Prints the cores this process
// may use and the load before and after. Run by hand; not in CI.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "common/bench_store.h"
#include "common/machine.h"
#include "common/model_id.h"
#include "models/llama_backend.h"
#include "models/llama_embedder.h"
#include "platform/child_process.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kWidth = 64;

std::string model_file() { return std::string(TQ_TEST_MODELS_DIR) + "/tiny-embed.gguf"; }

[[noreturn]] void fail(const std::string& what) {
  std::cerr << "daemon bench: " << what << "\n";
  std::exit(1);
}

engine::EmbeddingModelId model_id() {
  auto id = bench::model_file_id(model_file());
  if (!id) fail("cannot hash " + model_file());
  return *id;
}

fs::path cache_root() { return bench::bench_dir_or("/var/cache/tavelquorn/bench"); }

// The cached store of `count` memories, built when missing.
fs::path cached_store(uint64_t count) {
  const fs::path dir = cache_root() / ("daemon-start-" + std::to_string(count));
  std::ifstream marker(dir / "built");
  uint64_t built = 0;
  if (marker >> built && built == count) return dir;
  fs::remove_all(dir);
  fs::create_directories(dir);
  if (count > 0) {
    bench::LogStorePlan plan;
    plan.model = model_id();
    plan.width = kWidth;
    plan.count = count;
    plan.key = [](uint64_t n) { return bench::sequence_key(n, 16); };
    plan.memory = [](uint64_t n) {
      return bench::memory_body("memory " + std::to_string(n) + " about topic " + std::to_string(n % 97) +
                                    " and the words that go with it",
                                {}, bench::normal_vector(static_cast<uint32_t>(n), kWidth));
    };
    if (!bench::build_log_store_in_child(dir, plan)) fail("building the store of " + std::to_string(count));
  }
  std::ofstream(dir / "built") << count << "\n";
  return dir;
}

// A fresh copy of the cached store, which the measured start may change.
fs::path working_copy(const fs::path& cached) {
  const fs::path work = cache_root() / ("daemon-start-work." + std::to_string(::getpid()));
  fs::remove_all(work);
  fs::create_directories(work);
  for (const auto& e : fs::directory_iterator(cached)) {
    const std::string name = e.path().filename().string();
    if (name == "built" || name.rfind(".tavelquorn.lock", 0) == 0) continue;
    fs::copy_file(e.path(), work / name);
  }
  return work;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Starts the daemon on `store`, waits for its "listening on" line, and
// stops it; the seconds until the line.
double start_to_listening(const fs::path& store) {
  char runtime[] = "/tmp/tq-bench-rt-XXXXXX";
  if (!::mkdtemp(runtime)) fail("mkdtemp");
  const fs::path err = fs::path(runtime) / "stderr";
  platform::SpawnOptions options;
  options.program = fs::path(TQ_BIN_DIR) / "tavelquorn_daemon";
  options.env = std::vector<std::string>{
      "PATH=/usr/bin:/bin",
      "HOME=" + std::string(runtime),
      "XDG_RUNTIME_DIR=" + std::string(runtime),
      "XDG_CONFIG_HOME=" + std::string(runtime),
      "XDG_DATA_HOME=" + std::string(runtime),
      "TAVELQUORN_DIR=" + store.string(),
      "TAVELQUORN_MODEL_PATH=" + model_file(),
      "TAVELQUORN_DIAGNOSTICS=1",
      "TAVELQUORN_DAILY_BACKUP=0",
  };
  options.stdin_redirect = platform::StdioRedirect::null();
  options.stdout_redirect = platform::StdioRedirect::null();
  options.stderr_redirect = platform::StdioRedirect::to_file(err);
  const Clock::time_point started = Clock::now();
  auto child = platform::spawn_process(options);
  if (!child.ok()) fail(child.error().message);
  double seconds = -1;
  while (seconds < 0) {
    if (read_all(err).find("listening on ") != std::string::npos) {
      seconds = std::chrono::duration<double>(Clock::now() - started).count();
      break;
    }
    if (auto ended = child.value().try_wait(); ended.ok() && ended.value()) fail("the daemon ended: " + read_all(err));
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  (void)child.value().send_signal(SIGTERM);
  (void)child.value().wait();
  fs::remove_all(runtime);
  return seconds;
}

// The seconds `work` takes in a fresh child process (so that no earlier
// iteration's caches or loaded libraries help it).
double in_child(const std::function<bool()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) fail("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const Clock::time_point t0 = Clock::now();
    const bool ok = work();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    (void)!::write(fds[1], &seconds, sizeof seconds);
    ::_exit(ok ? 0 : 1);
  }
  ::close(fds[1]);
  double seconds = -1;
  (void)!::read(fds[0], &seconds, sizeof seconds);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("the measured step failed in its child");
  return seconds;
}

void BM_DaemonStartToListening(benchmark::State& state) {
  const fs::path cached = cached_store(static_cast<uint64_t>(state.range(0)));
  for (auto _ : state) {
    const fs::path work = working_copy(cached);
    state.SetIterationTime(start_to_listening(work));
    fs::remove_all(work);
  }
}

void BM_BareStoreOpen(benchmark::State& state) {
  const fs::path cached = cached_store(static_cast<uint64_t>(state.range(0)));
  for (auto _ : state) {
    const fs::path work = working_copy(cached);
    state.SetIterationTime(in_child([&] {
      auto opened = engine::open_store(work, bench::no_model_embedder(model_id(), kWidth), engine::default_environment());
      return opened.ok();
    }));
    fs::remove_all(work);
  }
}

void BM_EmbeddingModelLoad(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(in_child([] { return models::LlamaEmbedder::load(model_file()).ok(); }));
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(0)->Arg(100000);
  if (const char* big = std::getenv("TQ_BENCH_DAEMON_1M"); big && std::string(big) == "1") b->Arg(1000000);
  b->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_DaemonStartToListening)->Apply(sizes);
BENCHMARK(BM_BareStoreOpen)->Apply(sizes);
BENCHMARK(BM_EmbeddingModelLoad)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tq

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::AddCustomContext("machine", tq::bench::machine_summary());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  tq::bench::print_machine();
  return 0;
}
