// `tavelquorn_admin export` of a store of 100,000 memories (TQ_BENCH_EXPORT_COUNT
// overrides) in both layouts, beside what the export cannot go below,
// measured in the same run over the same socket: paging list_memories
// through every memory (50 to a page, as the export asks), and that paging
// with one expand per memory (the export's requests without its files).
// The daemon runs on the tiny generated embedding model; the store carries
// its identity and 64-wide vectors with short texts, is built once under
// /var/cache/tavelquorn/bench (TQ_BENCH_DIR overrides) and copied for the
// run. Prints the machine's cores and load. Run by hand; not in CI.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include "common/bench_store.h"
#include "common/machine.h"
#include "common/model_id.h"
#include "daemon_client/daemon_client.h"
#include "daemon_client/mcp_session.h"
#include "models/llama_embedder.h"
#include "platform/child_process.h"
#include "platform/store_naming.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using daemon_client::Json;

// Used for both the plan's declared width and the vectors generated for it; the two have to agree.
constexpr uint16_t kWidth = 64;

std::string model_file() { return std::string(TQ_TEST_MODELS_DIR) + "/tiny-embed.gguf"; }

// std::exit skips main's closing remove_all calls, so after a failure the working copy and the
// runtime folder, with daemon.stderr in it, are still there to look at.
[[noreturn]] void fail(const std::string& what) {
  std::cerr << "admin export bench: " << what << "\n";
  std::exit(1);
}

// An unset or empty variable gives the default. Otherwise the leading digits count: "5000x" gives
// 5000, and text without digits gives 0.
uint64_t memory_count() {
  const char* env = std::getenv("TQ_BENCH_EXPORT_COUNT");
  return env && *env ? std::strtoull(env, nullptr, 10) : 100000;
}

// Hashes the same file that main hands to the daemon as TAVELQUORN_MODEL_PATH, so the store and
// the running model carry one identity.
engine::EmbeddingModelId model_id() {
  auto id = bench::model_file_id(model_file());
  if (!id) fail("cannot hash " + model_file());
  return *id;
}

fs::path cache_root() { return bench::bench_dir_or("/var/cache/tavelquorn/bench"); }

// Each count has its own folder, reused when its marker holds that count. The marker records
// nothing else, so after a change to the texts, width or model the folder must be deleted by hand
// to get a new build.
fs::path cached_store(uint64_t count) {
  const fs::path dir = cache_root() / ("admin-export-" + std::to_string(count));
  std::ifstream marker(dir / "built");
  uint64_t built = 0;
  if (marker >> built && built == count) return dir;
  // A folder without a matching marker may hold part of an earlier build, so building starts from
  // an empty one.
  fs::remove_all(dir);
  fs::create_directories(dir);
  bench::LogStorePlan plan;
  plan.model = model_id();
  plan.width = kWidth;
  plan.count = count;
  plan.key = [](uint64_t n) { return bench::sequence_key(n, 16); };
  // Everything here derives from n, so a rebuild gives the same texts. For n = 100 the text says
  // "memory 100 about topic 3" (100 % 97) while the list holds "topic-9" (100 % 13).
  plan.memory = [](uint64_t n) {
    return bench::memory_body("memory " + std::to_string(n) + " about topic " + std::to_string(n % 97) +
                                  " and the words that go with it",
                              {"topic-" + std::to_string(n % 13)}, bench::normal_vector(static_cast<uint32_t>(n), kWidth));
  };
  if (!bench::build_log_store_in_child(dir, plan)) fail("building the store of " + std::to_string(count));
  // Written last, so a build that was cut short leaves no marker and is not reused.
  std::ofstream(dir / "built") << count << "\n";
  return dir;
}

// The daemon runs on this copy, which leaves the cached store as it was built for later runs. Only
// the folder's top level is copied, file by file.
fs::path working_copy(const fs::path& cached, const fs::path& work) {
  fs::remove_all(work);
  fs::create_directories(work);
  for (const auto& e : fs::directory_iterator(cached)) {
    const std::string name = e.path().filename().string();
    // The marker belongs to the cache alone, and a lock file is of no use in a copy; rfind at
    // position 0 is a prefix test, so longer names starting with the lock's are skipped too.
    if (name == "built" || name.rfind(".tavelquorn.lock", 0) == 0) continue;
    fs::copy_file(e.path(), work / name);
  }
  return work;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Takes the canonical store path, from which the daemon's endpoint is found. The session takes
// over the connection, and the handshake has 60 seconds.
daemon_client::McpSession open_session(const fs::path& canonical) {
  auto connection = daemon_client::connect_daemon_pipe(canonical);
  if (!connection.ok()) fail("connect: " + connection.error().message);
  auto session = daemon_client::McpSession::open(std::move(connection).value(), "tavelquorn-export", Clock::now() + std::chrono::seconds(60));
  if (!session.ok()) fail("handshake: " + session.error().message);
  return std::move(session).value();
}

// A failed request ends the bench. An answer without structuredContent becomes an empty object,
// which page_through reads as an empty last page.
Json call(daemon_client::McpSession& session, const std::string& tool, const Json& arguments) {
  auto answer = session.request("tools/call", Json{{"name", tool}, {"arguments", arguments}},
                                Clock::now() + std::chrono::seconds(60));
  if (!answer.ok()) fail(tool + ": " + answer.error().message);
  return answer.value().value("structuredContent", Json::object());
}

// Pages through every memory as the export does; with `expand_each`, one
// expand per listed memory too. The number of memories seen.
uint64_t page_through(const fs::path& canonical, bool expand_each) {
  daemon_client::McpSession session = open_session(canonical);
  std::optional<std::string> cursor;
  uint64_t seen = 0;
  for (;;) {
    Json arguments = {{"scope", "user"}, {"limit", 50}, {"newest_first", false}, {"partition_scope", "all"},
                      {"branch_scope", "all"}};
    // The first request carries no after_key; each later one passes on the cursor of the page
    // before it.
    if (cursor) arguments["after_key"] = *cursor;
    const Json page = call(session, "list_memories", arguments);
    for (const Json& memory : page.value("memories", Json::array())) {
      ++seen;
      // The answer is dropped because only the round trip is being timed; these requests go out
      // one after another on the same session.
      if (expand_each) (void)call(session, "expand", {{"key", memory["key"]}, {"edges", true}, {"history", true}});
    }
    // A missing cursor and a null one both end the paging; the type is checked first because
    // get<std::string>() throws on null.
    if (!page.contains("next_cursor") || !page["next_cursor"].is_string()) break;
    cursor = page["next_cursor"].get<std::string>();
  }
  return seen;
}

// Returns the seconds from just before the spawn until the process has ended, so program start and
// connecting count as part of the export. Errors still reach the terminal through the inherited
// stderr.
double run_export(const fs::path& store, const fs::path& out, const std::string& format,
                  const std::vector<std::string>& env) {
  platform::SpawnOptions options;
  options.program = fs::path(TQ_BIN_DIR) / "tavelquorn_admin";
  options.args = {"export", "--out", out.string(), "--format", format, "--store-dir", store.string()};
  options.env = env;
  options.stdin_redirect = platform::StdioRedirect::null();
  options.stdout_redirect = platform::StdioRedirect::null();
  options.stderr_redirect = platform::StdioRedirect::inherit();
  const auto start = Clock::now();
  auto child = platform::spawn_process(options);
  if (!child.ok()) fail(child.error().message);
  auto status = child.value().wait();
  if (!status.ok() || !status.value().success()) fail("the export failed");
  return seconds_since(start);
}

}  // namespace
}  // namespace tq

int main() {
  using namespace tq;
  const uint64_t count = memory_count();
  // Taken before the store is built, so that the build's own work does not show in the "before"
  // figures.
  const std::string load_before = bench::machine_summary();
  const fs::path cached = cached_store(count);
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
  char runtime[] = "/tmp/tq-bench-export-rt-XXXXXX";
  if (!::mkdtemp(runtime)) fail("mkdtemp");
  ::chmod(runtime, 0700);
  // The process id in the name keeps two runs at once from sharing a working copy.
  const fs::path store = working_copy(cached, cache_root() / ("admin-export-work." + std::to_string(::getpid())));
  // Home and the XDG folders all point into the temporary folder, which keeps the run away from
  // the user's own configuration and runtime files.
  const std::vector<std::string> env = {
      "PATH=/usr/bin:/bin",
      "HOME=" + std::string(runtime),
      "XDG_RUNTIME_DIR=" + std::string(runtime),
      "XDG_CONFIG_HOME=" + std::string(runtime),
      "XDG_DATA_HOME=" + std::string(runtime),
      "TAVELQUORN_DIR=" + store.string(),
      "TAVELQUORN_MODEL_PATH=" + model_file(),
      "TAVELQUORN_DAILY_BACKUP=0",
      "TAVELQUORN_EMBED_THREADS=1",
  };
  // The client code in this process needs the daemon's settings too, to look for the socket in the
  // same runtime folder. putenv keeps the pointer it is given, so the strings are deliberately
  // never freed.
  for (const std::string& entry : env) ::putenv(const_cast<char*>((new std::string(entry))->c_str()));

  platform::SpawnOptions daemon;
  daemon.program = fs::path(TQ_BIN_DIR) / "tavelquorn_daemon";
  daemon.env = env;
  daemon.stdin_redirect = platform::StdioRedirect::null();
  daemon.stdout_redirect = platform::StdioRedirect::null();
  daemon.stderr_redirect = platform::StdioRedirect::to_file(fs::path(runtime) / "daemon.stderr");
  auto child = platform::spawn_process(daemon);
  if (!child.ok()) fail(child.error().message);
  const fs::path canonical = platform::canonical_path(store).value();
  const auto deadline = Clock::now() + std::chrono::seconds(300);
  // Each try opens a connection and drops it at once; the first that succeeds shows the daemon is
  // listening. Up to 300 seconds are allowed, with 50 ms between tries.
  while (!daemon_client::connect_daemon_pipe(canonical).ok()) {
    if (Clock::now() > deadline) fail("the daemon did not come up; see " + std::string(runtime) + "/daemon.stderr");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  auto start = Clock::now();
  // Plain paging runs first, so the later measurements meet a daemon that has already listed the
  // memories once.
  const uint64_t listed = page_through(canonical, false);
  const double paging_s = seconds_since(start);
  start = Clock::now();
  (void)page_through(canonical, true);
  const double expanding_s = seconds_since(start);
  // Only the parent is made here; the two export folders do not exist yet when the exports start.
  const fs::path out_root = fs::path(runtime) / "out";
  fs::create_directories(out_root);
  const double jsonl_s = run_export(store, out_root / "jsonl", "jsonl", env);
  const double markdown_s = run_export(store, out_root / "md", "markdown", env);
  const uint64_t jsonl_bytes = fs::file_size(out_root / "jsonl" / "memories.jsonl");
  (void)child.value().terminate(std::chrono::seconds(30));

  // The first number is what paging returned and the second what was asked for, so a difference
  // between them reveals an incomplete listing.
  std::cout << "tavelquorn_admin export of " << listed << " memories (store of " << count << ")\n"
            << "  export --format jsonl:     " << jsonl_s << " s (" << jsonl_bytes << " bytes)\n"
            << "  export --format markdown:  " << markdown_s << " s\n"
            << "  floor, same socket: list_memories pages alone:            " << paging_s << " s\n"
            << "  floor, same socket: list_memories pages + expand each:    " << expanding_s << " s\n"
            << "  machine before: " << load_before << "\n"
            << "  machine after:  " << bench::machine_summary() << "\n";
  // Done after the daemon was told to end, since it was using both folders; the cached store stays
  // for the next run.
  fs::remove_all(store);
  fs::remove_all(runtime);
  return 0;
}
