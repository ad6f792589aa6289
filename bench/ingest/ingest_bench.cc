// Ingest throughput on a generated folder of 10,000 files (Markdown notes with
// front matter, links and tags, and Rust, shell and Python sources), split
// into its stages: the connector walk, the reads within caps, extraction and
// chunking (redaction included), embedding on the GloVe demo embedder and on
// the tiny generated embedder, and the commit of each file's pieces into a
// store (a flush per file, and one per commit run of 256 files). The read
// floor of the same run is `cat` over the same files; each model's embedding
// floor is the same pieces' tokens decoded by llama.cpp alone in one context,
// packed in order into large batches with a sequence id per piece and one
// pooled vector read per piece, on as many threads as the embedder's contexts
// use, with its tokenising timed apart. Prints files/s and MB/s per stage,
// the machine's cores and load, and the peak resident memory.
//
// Then the first ingest as the daemon runs it: one watch pass of the
// connector over the same folder into a new store, with the tiny model and
// with the GloVe demo embedder (TQ_DEMO_EMBEDDER, else the one setup wrote).
// It prints the pass's wall time, the time spent inside embedding and the
// share outside it, beside the floor: each embedding call's pieces decoded
// by llama.cpp alone, right after the pass embedded them.
//
//   ingest_bench [files [--no-model|--stages|--pass [tiny|demo]]]
//   (default 10000 files; --no-model stops after chunking, for profiling
//   the stages before the model; --stages stops after the embedding stages;
//   --pass runs only the walk and the first-ingest passes, of both models or
//   of the one named)
// Starts with the model programs' OpenMP wait policy; the document thread
// keeps its normal priority (TAVELQUORN_BACKGROUND_PRIORITY=0 unless set),
// since at idle priority it would measure the machine's other load.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <spawn.h>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <llama.h>

#include "common/machine.h"
#include "local_state/connector_registry.h"
#include "engine/commit_run.h"
#include "engine/open_store.h"
#include "engine/shared_store.h"
#include "ingest/connector_scan.h"
#include "ingest/file_ingest.h"
#include "models/embed_pipeline.h"
#include "models/llama_embedder.h"
#include "models/model_settings.h"
#include "models/thread_wait_policy.h"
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

std::string tiny_model_path() { return std::string(TQ_TEST_MODELS_DIR) + "/tiny-embed.gguf"; }

std::string demo_model_path() {
  const char* env = std::getenv("TQ_DEMO_EMBEDDER");
  return env && *env ? env : TQ_DEMO_EMBEDDER_DEFAULT;
}

// What the embedding floor measured.
struct DecodeFloor {
  double tokenize_s = 0;
  double decode_s = 0;
  uint64_t tokens = 0;
  uint64_t decodes = 0;

  void add(const DecodeFloor& other) {
    tokenize_s += other.tokenize_s;
    decode_s += other.decode_s;
    tokens += other.tokens;
    decodes += other.decodes;
  }
};

// llama.cpp alone: one context of `window` tokens, into which texts are
// tokenised after `prefix` and decoded, packed in order into batches of at
// most `batch_tokens` tokens and as many sequences as llama.cpp allows, each
// piece a sequence of its own, one pooled vector read per piece. No worker
// thread, queue or check in between.
class PlainBatchedDecode {
 public:
  static std::optional<PlainBatchedDecode> load(const std::string& model_path, uint32_t window) {
    llama_model_params model_params = llama_model_default_params();
    model_params.n_gpu_layers = 0;
    static ggml_backend_dev_t no_devices[] = {nullptr};
    model_params.devices = no_devices;
    llama_model* model = llama_model_load_from_file(model_path.c_str(), model_params);
    if (model == nullptr) return std::nullopt;
    llama_context_params params = llama_context_default_params();
    params.n_ctx = window;
    params.n_batch = window;
    params.n_ubatch = window;
    params.n_seq_max = static_cast<uint32_t>(llama_max_parallel_sequences());
    params.kv_unified = true;
    params.n_threads = static_cast<int32_t>(models::embed_thread_count());
    params.n_threads_batch = params.n_threads;
    params.embeddings = true;
    params.pooling_type = LLAMA_POOLING_TYPE_MEAN;
    llama_context* context = llama_init_from_model(model, params);
    if (context == nullptr) {
      llama_model_free(model);
      return std::nullopt;
    }
    return PlainBatchedDecode(model, context, window);
  }
  PlainBatchedDecode(PlainBatchedDecode&& other) noexcept
      : model_(std::exchange(other.model_, nullptr)),
        context_(std::exchange(other.context_, nullptr)),
        batch_(std::exchange(other.batch_, llama_batch{})),
        window_(other.window_) {}
  PlainBatchedDecode& operator=(PlainBatchedDecode&&) = delete;
  ~PlainBatchedDecode() {
    if (context_ == nullptr) return;
    llama_batch_free(batch_);
    llama_free(context_);
    llama_model_free(model_);
  }

  DecodeFloor run(std::string_view prefix, const std::vector<std::string>& texts, uint32_t batch_tokens) {
    const llama_vocab* vocab = llama_model_get_vocab(model_);
    DecodeFloor floor;
    auto started = Clock::now();
    std::vector<std::vector<llama_token>> sequences;
    sequences.reserve(texts.size());
    for (const std::string& text : texts) {
      const std::string input = std::string(prefix) + text;
      std::vector<llama_token> tokens(input.size() + 8);
      const int32_t n = llama_tokenize(vocab, input.data(), static_cast<int32_t>(input.size()), tokens.data(),
                                       static_cast<int32_t>(tokens.size()), true, true);
      if (n < 0) std::abort();
      tokens.resize(static_cast<size_t>(n));
      floor.tokens += tokens.size();
      sequences.push_back(std::move(tokens));
    }
    floor.tokenize_s = seconds_since(started);

    const size_t max_sequences = static_cast<size_t>(llama_max_parallel_sequences());
    const int32_t width = llama_model_n_embd(model_);
    double sum = 0;  // read every vector, so none of the work can be skipped
    started = Clock::now();
    for (size_t first = 0; first < sequences.size();) {
      batch_.n_tokens = 0;
      size_t end = first;
      while (end < sequences.size() && end - first < max_sequences &&
             static_cast<size_t>(batch_.n_tokens) + sequences[end].size() <= std::min(batch_tokens, window_)) {
        for (size_t i = 0; i < sequences[end].size(); ++i) {
          const int32_t at = batch_.n_tokens++;
          batch_.token[at] = sequences[end][i];
          batch_.pos[at] = static_cast<llama_pos>(i);
          batch_.n_seq_id[at] = 1;
          batch_.seq_id[at][0] = static_cast<llama_seq_id>(end - first);
          batch_.logits[at] = 1;
        }
        ++end;
      }
      if (end == first || llama_decode(context_, batch_) != 0) std::abort();
      for (size_t s = first; s < end; ++s) {
        const float* pooled = llama_get_embeddings_seq(context_, static_cast<llama_seq_id>(s - first));
        if (pooled == nullptr) std::abort();
        for (int32_t d = 0; d < width; ++d) sum += pooled[d];
      }
      llama_memory_clear(llama_get_memory(context_), true);
      ++floor.decodes;
      first = end;
    }
    floor.decode_s = seconds_since(started);
    if (!std::isfinite(sum)) std::abort();
    return floor;
  }

 private:
  PlainBatchedDecode(llama_model* model, llama_context* context, uint32_t window)
      : model_(model), context_(context), batch_(llama_batch_init(static_cast<int32_t>(window), 0, 1)), window_(window) {}

  llama_model* model_;
  llama_context* context_;
  llama_batch batch_;
  uint32_t window_;
};

// Every file's pieces, split to the token limit, and their vectors.
struct EmbeddedFiles {
  std::vector<std::vector<engine::SourceChunk>> chunks;
  std::vector<std::vector<std::vector<float>>> vectors;
};

// The embedding stage on the model at `model_path`: each file's pieces
// through the embedder as the watcher hands them over, then the floor of the
// same pieces in the same run. The floor's tokenising is printed apart and
// beside the decode: a model as small as the demo embedder decodes in less
// time than its tokeniser takes, and the stage must tokenise too.
std::optional<EmbeddedFiles> embedding_stage(const std::string& model_path, const char* model_name,
                                             const std::vector<ingest::ExtractedSource>& extracted, uint64_t bytes) {
  auto model = models::LlamaEmbedder::load(model_path);
  if (!model.ok()) {
    std::printf("%s %s: %s\n", model_name, model_path.c_str(), model.error().to_string().c_str());
    return std::nullopt;
  }
  const models::Embedder embedder(*model);
  const auto start = Clock::now();
  EmbeddedFiles out;
  for (const ingest::ExtractedSource& file : extracted) {
    const auto* p = std::get_if<std::vector<ingest::ChunkPiece>>(&file.outcome);
    std::vector<engine::SourceChunk> file_chunks =
        p ? ingest::source_chunks_from_pieces(*p, "bench", file.tags) : std::vector<engine::SourceChunk>{};
    std::vector<models::SourceChunk> as_models;
    for (const auto& c : file_chunks) as_models.push_back({c.text, c.tags, c.heading_path, c.block_type});
    auto embedded = models::embed_source_chunks(embedder, as_models);
    if (!embedded.ok()) {
      std::printf("embedding: %s\n", embedded.error().to_string().c_str());
      return std::nullopt;
    }
    std::vector<engine::SourceChunk> split;
    for (auto& c : embedded->first) split.push_back({std::move(c.text), std::move(c.tags), std::move(c.heading_path), c.kind});
    out.chunks.push_back(std::move(split));
    out.vectors.push_back(std::move(embedded->second));
  }
  const double embed_s = seconds_since(start);
  report((std::string("embed (") + model_name + ")").c_str(), embed_s, extracted.size(), bytes);
  std::vector<std::string> piece_texts;
  for (const auto& file_chunks : out.chunks)
    for (const auto& c : file_chunks) piece_texts.push_back(c.text);
  std::printf("%zu pieces embedded, %.0f pieces/s, %.2f ms a piece; %u threads a context\n", piece_texts.size(),
              piece_texts.size() / embed_s, 1000.0 * embed_s / piece_texts.size(), models::embed_thread_count());
  // Packs of a whole window, and of a quarter of one (attention within a
  // pack grows with the square of its tokens): the floor is the faster.
  std::optional<DecodeFloor> best;
  for (const uint32_t batch_tokens : {model->context_size(), model->context_size() / 4}) {
    std::optional<PlainBatchedDecode> plain = PlainBatchedDecode::load(model_path, model->context_size());
    if (!plain) {
      std::printf("embedding floor: llama.cpp could not load the model\n");
      return std::nullopt;
    }
    const std::optional<DecodeFloor> floor = plain->run(model->prefixes().document, piece_texts, batch_tokens);
    std::printf("floor: llama.cpp alone, one context, batches of up to %u tokens: %llu tokens in %llu decodes, "
                "decode %.3f s (%.0f pieces/s), tokenising %.3f s\n",
                batch_tokens, static_cast<unsigned long long>(floor->tokens),
                static_cast<unsigned long long>(floor->decodes), floor->decode_s, piece_texts.size() / floor->decode_s,
                floor->tokenize_s);
    if (!best || floor->decode_s < best->decode_s) best = floor;
  }
  const double with_tokens = best->decode_s + best->tokenize_s;
  std::printf("embedding stage (%s): %.3f s = %.2fx the floor's decode (%.3f s), %.2fx its tokenising and decode "
              "(%.3f s)\n",
              model_name, embed_s, embed_s / best->decode_s, best->decode_s, embed_s / with_tokens, with_tokens);
  tq::bench::print_machine();
  return out;
}

// One watch pass of a new connector over `root` into a new store, embedding
// through the model runtime with the model at `model_path`, timed around
// every call of the embedding hook, beside the floor: the same pieces, each
// call's as the pass split them, decoded by llama.cpp alone.
int first_ingest_pass(const fs::path& work, const fs::path& root, size_t files, const std::string& model_path,
                      const char* model_name) {
  auto model = models::LlamaEmbedder::load(model_path);
  if (!model.ok()) {
    std::printf("%s %s: %s\n", model_name, model_path.c_str(), model.error().to_string().c_str());
    return 1;
  }
  const uint32_t window = model->context_size();
  const std::string prefix(model->prefixes().document);
  std::optional<PlainBatchedDecode> plain = PlainBatchedDecode::load(model_path, window);
  if (!plain) {
    std::printf("embedding floor: llama.cpp could not load the model\n");
    return 1;
  }
  const engine::SharedEmbedder embedder = runtime_bridge::share_embedder(models::Embedder(std::move(model).value()));
  const fs::path store_dir = work / (std::string("pass-store-") + model_name);
  fs::create_directories(store_dir);
  auto opened = engine::open_store(store_dir, embedder, engine::default_environment());
  if (!opened.ok()) {
    std::printf("store: %s\n", opened.error().to_string().c_str());
    return 1;
  }
  engine::SharedStore store(std::move(opened).value());
  daemon::ConnectorEntry entry;
  entry.connector_id = "bench";
  entry.root = root.string();
  if (!daemon::save_connector_registry({entry}, store_dir, tq::store::FileSystem::real()).ok()) return 1;

  // Each call's pieces go to the floor right after the pass embedded them,
  // so that the floor is measured under the same load as the pass (this
  // machine is shared); the floor's time is taken out of the pass's wall
  // time.
  const engine::SourceChunkEmbedding embed = runtime_bridge::source_chunk_embedding();
  uint64_t calls = 0;
  uint64_t pieces = 0;
  double inside_embedding = 0;
  DecodeFloor floor;
  double floor_wall = 0;
  const engine::SourceChunkEmbedding timed = [&](const engine::EmbedderHandle& handle,
                                                 const std::vector<engine::SourceChunk>& chunks) {
    ++calls;
    const auto started = Clock::now();
    auto result = embed(handle, chunks);
    inside_embedding += seconds_since(started);
    const auto again = Clock::now();
    if (result.ok()) {
      std::vector<std::string> texts;
      for (const engine::SourceChunk& piece : result->first) texts.push_back(piece.text);
      pieces += texts.size();
      if (!texts.empty()) floor.add(plain->run(prefix, texts, window));
    }
    floor_wall += seconds_since(again);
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
  const double wall = seconds_since(started) - floor_wall;
  const uint64_t synced = report.rows.empty() ? 0 : report.rows[0].synced;
  const uint64_t failed = report.rows.empty() ? 0 : report.rows[0].failed;

  std::printf("first ingest (watch pass, %s): %llu sources synced, %llu failed\n", model_name,
              static_cast<unsigned long long>(synced), static_cast<unsigned long long>(failed));
  std::printf("  wall time %.2f s (%.0f files/s); inside embedding %.2f s; outside embedding %.2f s = %.1f%% of the "
              "wall time\n",
              wall, static_cast<double>(files) / wall, inside_embedding, wall - inside_embedding,
              100.0 * (wall - inside_embedding) / wall);
  const double floor_s = floor.tokenize_s + floor.decode_s;
  std::printf("  %llu embedding calls, %llu pieces (%.0f pieces/s); %u threads a context\n",
              static_cast<unsigned long long>(calls), static_cast<unsigned long long>(pieces),
              static_cast<double>(pieces) / inside_embedding, models::embed_thread_count());
  std::printf("  floor: each call's pieces decoded by llama.cpp alone, %llu tokens in %llu decodes: decode %.2f s, "
              "tokenising %.2f s; embedding takes %.2fx the floor's decode, %.2fx its tokenising and decode; the "
              "pass takes %.2fx its tokenising and decode\n",
              static_cast<unsigned long long>(floor.tokens), static_cast<unsigned long long>(floor.decodes),
              floor.decode_s, floor.tokenize_s, inside_embedding / floor.decode_s, inside_embedding / floor_s,
              wall / floor_s);
  tq::bench::print_machine();
  return synced >= files ? 0 : 1;
}

// The first ingest with the tiny model, then with the demo embedder, or
// with the one `only` names ("tiny", "demo").
int first_ingest_passes(const fs::path& work, const fs::path& root, size_t files, std::string_view only) {
  const int tiny = only == "demo" ? 0 : first_ingest_pass(work, root, files, tiny_model_path(), "tiny model");
  const int demo = only == "tiny" ? 0 : first_ingest_pass(work, root, files, demo_model_path(), "demo embedder");
  return tiny != 0 ? tiny : demo;
}

}  // namespace

int main(int argc, char** argv) {
  (void)models::start_with_short_thread_spins(argv);
  ::setenv("TAVELQUORN_BACKGROUND_PRIORITY", "0", 0);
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
    const int code = first_ingest_passes(work, root, scanned->entries.size(), argc > 3 ? argv[3] : "");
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

  if (!embedding_stage(demo_model_path(), "demo embedder", extracted, bytes)) return 1;
  const std::optional<EmbeddedFiles> tiny = embedding_stage(tiny_model_path(), "tiny model", extracted, bytes);
  if (!tiny) return 1;
  if (argc > 2 && std::string_view(argv[2]) == "--stages") {
    std::error_code ignored;
    fs::remove_all(work, ignored);
    return 0;
  }
  const std::vector<std::vector<engine::SourceChunk>>& chunks = tiny->chunks;
  const std::vector<std::vector<std::vector<float>>>& vectors = tiny->vectors;
  auto model = models::LlamaEmbedder::load(tiny_model_path());
  if (!model.ok()) {
    std::printf("embedder: %s\n", model.error().to_string().c_str());
    return 1;
  }
  const models::Embedder embedder(*model);

  // Each file one write group; flushed one by one, and in commit runs of
  // 256 files as the watcher commits them.
  for (const size_t run_length : {size_t{1}, size_t{256}}) {
    auto store = engine::open_store(work / ("store-" + std::to_string(run_length)),
                                    runtime_bridge::share_embedder(embedder), engine::default_environment());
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
  const int code = first_ingest_passes(work, root, scanned->entries.size(), "");
  std::error_code ignored;
  fs::remove_all(work, ignored);
  return code;
}
