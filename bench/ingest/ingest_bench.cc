// Ingest throughput on a generated folder of 10,000 files (Markdown notes with
// front matter, links and tags, and Rust, shell and Python sources), split
// into its stages: the connector walk, the reads within caps, extraction and
// chunking (redaction included), embedding on the tiny generated embedder,
// and the commit of each file's pieces into a store (a flush per file, and
// one per commit run of 256 files). The read floor of the
// same run is `cat` over the same files. Prints files/s and MB/s per stage,
// the machine's cores and load, and the peak resident memory.
//
// Then the first ingest as the daemon runs it: one watch pass of the
// connector over the same folder into a new store, with the GloVe demo
// embedder (TQ_DEMO_EMBEDDER, else the one setup wrote). It prints the
// pass's wall time, the time spent inside embedding and the share outside
// it, beside the floor: the same pieces embedded again alone, right after
// the pass embedded them.
//
//   ingest_bench [files [--no-model|--pass]]   (default 10000 files;
//   --no-model stops after chunking, for profiling the stages before the
//   model; --pass runs only the walk and the first-ingest pass)
// OMP_WAIT_POLICY defaults to PASSIVE (the program starts itself again with it).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <spawn.h>
#include <string>
#include <string_view>
#include <vector>

#include "common/machine.h"
#include "local_state/connector_registry.h"
#include "engine/commit_run.h"
#include "engine/open_store.h"
#include "engine/shared_store.h"
#include "ingest/connector_scan.h"
#include "ingest/file_ingest.h"
#include "models/embed_pipeline.h"
#include "models/llama_embedder.h"
#include "runtime_bridge/model_embedder_handle.h"
#include "runtime_bridge/source_chunk_embedding.h"
#include "watcher/watch_pass.h"

#ifndef TQ_DEMO_EMBEDDER_DEFAULT
#define TQ_DEMO_EMBEDDER_DEFAULT ""
#endif

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tq;
using Clock = std::chrono::steady_clock;

std::string words(std::mt19937& rng, size_t n) {
  static const char* kWords[] = {"invoice", "meeting", "project", "release", "design", "budget", "review",
                                 "deploy",  "cluster", "schema",  "latency", "vendor", "roadmap", "backlog"};
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += (i % 12 == 0) ? ".\n" : " ";
    out += kWords[rng() % (sizeof kWords / sizeof *kWords)];
  }
  return out;
}

// A file of each kind, about 2 to 8 KB.
std::string note(std::mt19937& rng, size_t i, size_t count) {
  std::string text = "---\ntitle: Note " + std::to_string(i) + "\ntags: [work, q" + std::to_string(i % 4) + "]\n---\n";
  for (int section = 0; section < 4; ++section) {
    text += "# Section " + std::to_string(section) + "\n" + words(rng, 60 + rng() % 120) + " see [[note" +
            std::to_string(rng() % count) + "]] #topic" + std::to_string(section) + "\n\n";
  }
  return text;
}

std::string rust(std::mt19937& rng, size_t i) {
  std::string text = "//! Module " + std::to_string(i) + "\nuse std::fmt;\n\n";
  for (int f = 0; f < 8; ++f) {
    text += "/// " + words(rng, 10) + "\nfn item_" + std::to_string(f) + "(x: u32) -> u32 {\n";
    for (int l = 0; l < 6; ++l) text += "    let v" + std::to_string(l) + " = x + " + std::to_string(l) + ";\n";
    text += "    x\n}\n\n";
  }
  return text + "struct Point { x: i32 }\nimpl fmt::Display for Point {\n    fn fmt(&self, f: &mut fmt::Formatter) -> fmt::Result { write!(f, \"{}\", self.x) }\n}\n";
}

std::string shell(std::mt19937& rng, size_t i) {
  std::string text = "#!/bin/bash\nset -e\n";
  for (int f = 0; f < 6; ++f) text += "step_" + std::to_string(f) + "() {\n  echo \"" + words(rng, 12) + "\"\n}\n";
  return text + "step_0 " + std::to_string(i) + "\n";
}

std::string python(std::mt19937& rng, size_t) {
  std::string text;
  for (int f = 0; f < 10; ++f) text += "def f" + std::to_string(f) + "(x):\n    \"\"\"" + words(rng, 15) + "\"\"\"\n    return x\n\n";
  return text;
}

uint64_t write_folder(const fs::path& root, size_t count) {
  std::mt19937 rng(7);
  uint64_t bytes = 0;
  for (size_t i = 0; i < count; ++i) {
    const fs::path folder = root / ("dir" + std::to_string(i % 50)) / ("sub" + std::to_string(i % 7));
    fs::create_directories(folder);
    std::string name;
    std::string text;
    switch (i % 5) {
      case 0: case 1: case 2: name = "note" + std::to_string(i) + ".md"; text = note(rng, i, count); break;
      case 3: name = "code" + std::to_string(i) + (i % 2 ? ".rs" : ".sh"); text = i % 2 ? rust(rng, i) : shell(rng, i); break;
      default: name = "tool" + std::to_string(i) + ".py"; text = python(rng, i); break;
    }
    std::ofstream(folder / name, std::ios::binary) << text;
    bytes += text.size();
  }
  return bytes;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void report(const char* stage, double secs, size_t files, uint64_t bytes) {
  std::printf("%-28s %9.3f s %10.0f files/s %9.1f MB/s\n", stage, secs, files / secs, bytes / secs / 1e6);
  std::fflush(stdout);
}

// `cat` of every file into /dev/null, in batches of 500 paths.
double cat_files(const std::vector<fs::path>& files) {
  const auto start = Clock::now();
  for (size_t first = 0; first < files.size(); first += 500) {
    std::vector<std::string> args = {"/bin/cat"};
    for (size_t i = first; i < std::min(files.size(), first + 500); ++i) args.push_back(files[i].string());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawn(&pid, "/bin/cat", &actions, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  return seconds_since(start);
}

// One watch pass of a new connector over `root` into a new store, embedding
// through the model runtime with the demo embedder, timed around every call
// of the embedding hook; then the floor: the same pieces embedded again.
int first_ingest_pass(const fs::path& work, const fs::path& root, size_t files) {
  const char* env = std::getenv("TQ_DEMO_EMBEDDER");
  const std::string model_path = env && *env ? env : TQ_DEMO_EMBEDDER_DEFAULT;
  auto model = models::LlamaEmbedder::load(model_path);
  if (!model.ok()) {
    std::printf("demo embedder %s: %s\n", model_path.c_str(), model.error().to_string().c_str());
    return 1;
  }
  const engine::SharedEmbedder embedder = runtime_bridge::share_embedder(models::Embedder(std::move(model).value()));
  const fs::path store_dir = work / "pass-store";
  fs::create_directories(store_dir);
  auto opened = engine::open_store(store_dir, embedder);
  if (!opened.ok()) {
    std::printf("store: %s\n", opened.error().to_string().c_str());
    return 1;
  }
  engine::SharedStore store(std::move(opened).value());
  daemon::ConnectorEntry entry;
  entry.connector_id = "bench";
  entry.root = root.string();
  if (!daemon::save_connector_registry({entry}, store_dir).ok()) return 1;

  // Each call of the hook embeds its pieces twice: once for the pass, and
  // once more alone for the floor, so that the floor is measured under the
  // same load as the pass (this machine is shared); the floor's time is
  // taken out of the pass's wall time.
  const engine::SourceChunkEmbedding embed = runtime_bridge::source_chunk_embedding();
  uint64_t calls = 0;
  double inside_embedding = 0;
  double floor = 0;
  const engine::SourceChunkEmbedding timed = [&](const engine::EmbedderHandle& handle,
                                                 const std::vector<engine::SourceChunk>& chunks) {
    ++calls;
    const auto started = Clock::now();
    auto result = embed(handle, chunks);
    inside_embedding += seconds_since(started);
    const auto again = Clock::now();
    if (!embed(handle, chunks).ok()) std::abort();
    floor += seconds_since(again);
    return result;
  };
  watcher::WatchedRoots watched;
  watcher::WatchSet watch_set;
  watcher::ConnectorGenerations generations;
  watcher::WatchLog log;
  watcher::ConnectorStatusTable status;
  watcher::PassInputs in{store, store_dir, nullptr, watched, watch_set, generations, log, embedder, timed, status,
                         nullptr};
  watcher::PassBudget budget(std::nullopt, files, 0);
  const auto started = Clock::now();
  const watcher::WatchPassReport report = watcher::watch_pass(in, watcher::WatchScope::full(), budget);
  const double wall = seconds_since(started) - floor;
  const uint64_t synced = report.rows.empty() ? 0 : report.rows[0].synced;
  const uint64_t failed = report.rows.empty() ? 0 : report.rows[0].failed;

  std::printf("first ingest (watch pass, demo embedder): %llu sources synced, %llu failed\n",
              static_cast<unsigned long long>(synced), static_cast<unsigned long long>(failed));
  std::printf("  wall time %.2f s (%.0f files/s); inside embedding %.2f s; outside embedding %.2f s = %.1f%% of the "
              "wall time\n",
              wall, static_cast<double>(files) / wall, inside_embedding, wall - inside_embedding,
              100.0 * (wall - inside_embedding) / wall);
  std::printf("  floor: the same %llu embedding calls again, alone, %.2f s; the pass takes %.2fx the floor\n",
              static_cast<unsigned long long>(calls), floor, wall / floor);
  tq::bench::print_machine();
  return synced >= files ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // OpenMP threads that spin while they wait starve each other on a shared
  // machine (hundreds of times slower embedding); the runtime reads the
  // setting when the program loads, so it is set by starting again.
  if (std::getenv("OMP_WAIT_POLICY") == nullptr) {
    ::setenv("OMP_WAIT_POLICY", "PASSIVE", 1);
    ::execv("/proc/self/exe", argv);
  }
  const size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000;
  const fs::path work = fs::temp_directory_path() / ("tq-ingest-bench-" + std::to_string(::getpid()));
  const fs::path root = work / "vault";
  fs::create_directories(root);
  const uint64_t bytes = write_folder(root, count);
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf("ingest of %zu files, %.1f MB; %ld cores, load %.2f %.2f %.2f\n", count, bytes / 1e6,
              ::sysconf(_SC_NPROCESSORS_ONLN), load[0], load[1], load[2]);

  auto start = Clock::now();
  auto scanned = ingest::scan_connector_root(root, {});
  if (!scanned.ok()) return 1;
  report("walk", seconds_since(start), scanned->entries.size(), bytes);
  if (argc > 2 && std::string_view(argv[2]) == "--pass") {
    const int code = first_ingest_pass(work, root, scanned->entries.size());
    std::error_code ignored;
    fs::remove_all(work, ignored);
    return code;
  }

  std::vector<fs::path> paths;
  for (const auto& e : scanned->entries) paths.push_back(e.path);
  // Warm the page cache once so both reads compare memory-resident files.
  cat_files(paths);
  report("read floor: cat", cat_files(paths), paths.size(), bytes);

  start = Clock::now();
  std::vector<ingest::LoadedSource> loaded;
  loaded.reserve(scanned->entries.size());
  for (const auto& entry : scanned->entries) {
    auto one = ingest::load_source_entry(entry, {});
    if (!one.ok()) return 1;
    loaded.push_back(std::move(*one));
  }
  report("read (caps, stamps, embeds)", seconds_since(start), loaded.size(), bytes);

  start = Clock::now();
  std::vector<ingest::ExtractedSource> extracted;
  size_t pieces = 0;
  for (size_t i = 0; i < loaded.size(); ++i) {
    extracted.push_back(ingest::extract_source_file(scanned->entries[i], std::move(loaded[i])));
    if (auto* p = std::get_if<std::vector<ingest::ChunkPiece>>(&extracted.back().outcome)) pieces += p->size();
  }
  loaded.clear();
  report("extract, redact, chunk", seconds_since(start), extracted.size(), bytes);
  std::printf("%zu pieces\n", pieces);
  if (argc > 2 && std::string_view(argv[2]) == "--no-model") {
    std::error_code ignored;
    fs::remove_all(work, ignored);
    return 0;
  }

  auto model = models::LlamaEmbedder::load(std::string(TQ_TEST_MODELS_DIR) + "/tiny-embed.gguf");
  if (!model.ok()) {
    std::printf("embedder: %s\n", model.error().to_string().c_str());
    return 1;
  }
  const models::Embedder embedder(*model);
  start = Clock::now();
  std::vector<std::vector<engine::SourceChunk>> chunks;
  std::vector<std::vector<std::vector<float>>> vectors;
  for (size_t i = 0; i < extracted.size(); ++i) {
    const auto* p = std::get_if<std::vector<ingest::ChunkPiece>>(&extracted[i].outcome);
    std::vector<engine::SourceChunk> file_chunks =
        p ? ingest::source_chunks_from_pieces(*p, "bench", extracted[i].tags) : std::vector<engine::SourceChunk>{};
    std::vector<models::SourceChunk> as_models;
    for (const auto& c : file_chunks) as_models.push_back({c.text, c.tags, c.heading_path, c.block_type});
    auto embedded = models::embed_source_chunks(embedder, as_models);
    if (!embedded.ok()) {
      std::printf("embedding: %s\n", embedded.error().to_string().c_str());
      return 1;
    }
    std::vector<engine::SourceChunk> split;
    for (auto& c : embedded->first) split.push_back({std::move(c.text), std::move(c.tags), std::move(c.heading_path), c.kind});
    chunks.push_back(std::move(split));
    vectors.push_back(std::move(embedded->second));
  }
  report("embed (tiny model)", seconds_since(start), extracted.size(), bytes);

  // Each file one write group; flushed one by one, and in commit runs of
  // 256 files as the watcher commits them.
  for (const size_t run_length : {size_t{1}, size_t{256}}) {
    auto store = engine::open_store(work / ("store-" + std::to_string(run_length)),
                                    runtime_bridge::share_embedder(embedder));
    if (!store.ok()) {
      std::printf("store: %s\n", store.error().to_string().c_str());
      return 1;
    }
    start = Clock::now();
    for (size_t first = 0; first < extracted.size(); first += run_length) {
      engine::CommitRun run(**store);
      for (size_t i = first; i < std::min(extracted.size(), first + run_length); ++i) {
        engine::SourceCommitRequest request;
        request.connector_id = "bench";
        request.source_uri = scanned->entries[i].source_uri;
        request.chunks = chunks[i];
        request.embeddings = vectors[i];
        request.state.connector_id = "bench";
        request.state.source_uri = request.source_uri;
        request.state.content_hash = extracted[i].content_stamp;
        request.state.ingest_status = "complete";
        request.state.size = extracted[i].size;
        request.state.mtime_ns = extracted[i].mtime_ns;
        if (auto committed = (*store)->sources().commit_chunks(std::move(request)); !committed.ok()) {
          std::printf("commit: %s\n", committed.error().to_string().c_str());
          return 1;
        }
      }
      if (auto durable = run.finish(); !durable.ok()) {
        std::printf("flush: %s\n", durable.error().to_string().c_str());
        return 1;
      }
    }
    report(run_length == 1 ? "commit, a flush per file" : "commit, a flush per 256 files", seconds_since(start),
           extracted.size(), bytes);
  }

  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("peak resident memory %.1f MB\n", usage.ru_maxrss / 1024.0);
  const int code = first_ingest_pass(work, root, scanned->entries.size());
  std::error_code ignored;
  fs::remove_all(work, ignored);
  return code;
}
