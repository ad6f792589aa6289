// The wall time of `tavelquorn_admin status` on a temporary store with no
// daemon and with a running one (the goal: under 100 ms running), beside
// its floor measured in the same run: one connection to the daemon's
// socket and nothing else. The daemon runs on the tiny generated embedding
// model in a private runtime folder. Prints the median of each and the
// machine's cores and load. Run by hand; not in CI.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>
#include <vector>

#include "common/machine.h"
#include "daemon_client/daemon_client.h"
#include "platform/child_process.h"
#include "platform/store_naming.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tq::platform::SpawnOptions;
using tq::platform::StdioRedirect;

// An even count, so the median below is the upper of the two middle samples, not their mean.
constexpr int kRounds = 20;

[[noreturn]] void fail(const std::string& what) {
  std::cerr << "admin status bench: " << what << "\n";
  std::exit(1);
}

// Takes the samples by value, so sorting leaves the caller's order alone. It reads the element at
// size / 2, index 10 of 20 sorted samples, so the vector must not be empty.
double median_ms(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// Times each of the kRounds calls on its own rather than dividing a total, so one slow call moves
// a single sample and hardly shifts the median. The first call counts like the rest.
template <typename F>
double time_median(F&& once) {
  std::vector<double> samples;
  for (int i = 0; i < kRounds; ++i) {
    const auto start = Clock::now();
    once();
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return median_ms(samples);
}

// One sample covers the whole life of the command: starting the process, its work and the wait for
// its exit. All three streams go to null, so printing to a terminal adds nothing to the time.
void run_status(const fs::path& store) {
  SpawnOptions options;
  options.program = fs::path(TQ_BIN_DIR) / "tavelquorn_admin";
  options.args = {"status", "--json", "--store-dir", store.string()};
  options.stdin_redirect = StdioRedirect::null();
  options.stdout_redirect = StdioRedirect::null();
  options.stderr_redirect = StdioRedirect::null();
  auto child = tq::platform::spawn_process(options);
  if (!child.ok()) fail(child.error().message);
  (void)child.value().wait();
}

}  // namespace

int main() {
  // Arrays rather than pointers to literals, because mkdtemp writes the chosen name over the X
  // characters in place.
  char runtime_pattern[] = "/tmp/tq-bench-admin-rt-XXXXXX";
  char store_pattern[] = "/tmp/tq-bench-admin-store-XXXXXX";
  if (!::mkdtemp(runtime_pattern) || !::mkdtemp(store_pattern)) fail("no temporary folder");
  ::chmod(runtime_pattern, 0700);
  ::setenv("XDG_RUNTIME_DIR", runtime_pattern, 1);
  ::setenv("TAVELQUORN_MODEL_PATH", (std::string(TQ_TEST_MODELS_DIR) + "/tiny-embed.gguf").c_str(), 1);
  ::setenv("TAVELQUORN_DAILY_BACKUP", "0", 1);
  const fs::path store = store_pattern;
  ::setenv("TAVELQUORN_DIR", store.c_str(), 1);

  // Has to be measured before the daemon is spawned below, or it would not be the figure without a
  // daemon.
  const double none_ms = time_median([&] { run_status(store); });

  // The log lies beside the store folder, not in it, so removing the store does not remove it and
  // it needs its own removal at the end.
  const fs::path log = store.parent_path() / (store.filename().string() + ".daemon.log");
  SpawnOptions daemon;
  daemon.program = fs::path(TQ_BIN_DIR) / "tavelquorn_daemon";
  daemon.stdin_redirect = StdioRedirect::null();
  daemon.stdout_redirect = StdioRedirect::null();
  daemon.stderr_redirect = StdioRedirect::to_file(log);
  auto child = tq::platform::spawn_process(daemon);
  if (!child.ok()) fail(child.error().message);
  const auto canonical = tq::platform::canonical_path(store).value();
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  // A successful connection is the sign that the daemon is ready; the connection itself is dropped
  // at once. On a timeout fail exits before the removals at the end, so the log it names is still
  // there to read.
  while (!tq::daemon_client::connect_daemon_pipe(canonical).ok()) {
    if (Clock::now() > deadline) fail("the daemon did not come up; see " + log.string());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The result is destroyed inside the lambda, so each sample also includes closing the
  // connection.
  const double floor_ms = time_median([&] { (void)tq::daemon_client::connect_daemon_pipe(canonical); });
  const double running_ms = time_median([&] { run_status(store); });
  (void)child.value().terminate(std::chrono::seconds(30));

  std::cout << "tavelquorn_admin status --json, median of " << kRounds << " runs\n"
            << "  no daemon:        " << none_ms << " ms\n"
            << "  running daemon:   " << running_ms << " ms (goal: under 100 ms)\n"
            << "  floor (connecting to the socket alone): " << floor_ms << " ms\n"
            << "  machine: " << tq::bench::machine_summary() << "\n";
  fs::remove_all(store);
  fs::remove_all(runtime_pattern);
  fs::remove(log);
  return 0;
}
