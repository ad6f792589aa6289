// Ingest throughput on a generated folder of 10,000 files (Markdown notes with
// front matter, links and tags, and Rust, shell and Python sources), split
// into its stages: the connector walk, the reads within caps, extraction and
// chunking (redaction included), embedding on the tiny generated embedder,
// and the commit of each file's pieces into a store. The read floor of the
// same run is `cat` over the same files. Prints files/s and MB/s per stage,
// the machine's cores and load, and the peak resident memory.
//
//   ingest_bench [files [--no-model]]   (default 10000 files; --no-model
//   stops after chunking, for profiling the stages before the model)
// OMP_WAIT_POLICY defaults to PASSIVE (the program starts itself again with it).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <spawn.h>
#include <string>
#include <string_view>
#include <vector>

#include "engine/open_store.h"
#include "ingest/connector_scan.h"
#include "ingest/file_ingest.h"
#include "models/embed_pipeline.h"
#include "models/llama_embedder.h"
#include "runtime_bridge/model_embedder_handle.h"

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

  auto store = engine::open_store(work / "store", runtime_bridge::share_embedder(embedder));
  if (!store.ok()) {
    std::printf("store: %s\n", store.error().to_string().c_str());
    return 1;
  }
  start = Clock::now();
  for (size_t i = 0; i < extracted.size(); ++i) {
    engine::SourceCommitRequest request;
    request.connector_id = "bench";
    request.source_uri = scanned->entries[i].source_uri;
    request.chunks = std::move(chunks[i]);
    request.embeddings = std::move(vectors[i]);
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
  report("commit", seconds_since(start), extracted.size(), bytes);

  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("peak resident memory %.1f MB\n", usage.ru_maxrss / 1024.0);
  store->reset();
  std::error_code ignored;
  fs::remove_all(work, ignored);
  return 0;
}
