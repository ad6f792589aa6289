// The daemon's CPU while it is idle: the real daemon on a fresh store takes a
// burst of remember calls through tavelquorn_stdio, as an AI client sends
// them, and then nothing for 10 seconds. Prints the CPU the daemon and its
// model workers used during the burst and during the quiet 10 seconds, read
// from /proc (utime + stime of every thread), beside the floor (none), with
// the busiest threads of the quiet time by name, the cores and the load.
//
//   tq_bench_idle_cpu [calls [model.gguf]]   (default 200 calls on the tiny
//   generated embedder; $TQ_DEMO_EMBEDDER from scripts/env.sh is a larger
//   real one)
//
// The daemon gets a bare environment, as a user's session would give it: no
// OMP_WAIT_POLICY, so what it shows is what the daemon chooses itself.
// Run by hand; not in CI.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/machine.h"
#include "platform/child_process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "idle cpu bench: %s\n", what.c_str());
  std::exit(1);
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// utime + stime of one /proc stat line, in clock ticks, and its name.
struct TaskTime {
  std::string name;
  uint64_t ticks = 0;
  pid_t parent = 0;
};

std::optional<TaskTime> read_stat(const fs::path& stat) {
  const std::string line = read_all(stat);
  const size_t open = line.find('(');
  const size_t close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  // Fields after the name: state ppid pgrp session tty tpgid flags minflt
  // cminflt majflt cmajflt utime stime.
  std::string state;
  pid_t parent = 0;
  uint64_t skip = 0, utime = 0, stime = 0;
  rest >> state >> parent;
  for (int i = 0; i < 9; ++i) rest >> skip;
  if (!(rest >> utime >> stime)) return std::nullopt;
  return TaskTime{line.substr(open + 1, close - open - 1), utime + stime, parent};
}

// The daemon and its children (the model workers), as "pid/tid name" -> ticks.
std::map<std::string, uint64_t> thread_ticks(pid_t daemon) {
  std::vector<pid_t> processes{daemon};
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = read_stat(entry.path() / "stat");
    if (stat && stat->parent == daemon) processes.push_back(std::stoi(name));
  }
  std::map<std::string, uint64_t> ticks;
  for (pid_t process : processes) {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(process) / "task", ec)) {
      auto stat = read_stat(task.path() / "stat");
      if (!stat) continue;
      ticks[std::to_string(process) + "/" + task.path().filename().string() + " " + stat->name] = stat->ticks;
    }
  }
  return ticks;
}

uint64_t total(const std::map<std::string, uint64_t>& ticks) {
  uint64_t sum = 0;
  for (const auto& [name, value] : ticks) sum += value;
  return sum;
}

double ticks_ms(uint64_t ticks) { return 1000.0 * static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK)); }

// The threads that used the most CPU between two readings.
void print_busiest(const std::map<std::string, uint64_t>& from, const std::map<std::string, uint64_t>& to) {
  std::vector<std::pair<uint64_t, std::string>> busiest;
  for (const auto& [name, ticks] : to) {
    const auto before = from.find(name);
    const uint64_t used = ticks - (before == from.end() ? 0 : before->second);
    if (used > 0) busiest.emplace_back(used, name);
  }
  std::sort(busiest.rbegin(), busiest.rend());
  for (size_t i = 0; i < std::min<size_t>(busiest.size(), 6); ++i)
    std::printf("  %8.0f ms  %s\n", ticks_ms(busiest[i].first), busiest[i].second.c_str());
}

// One line-delimited JSON-RPC session through tavelquorn_stdio.
class Bridge {
 public:
  explicit Bridge(const std::vector<std::string>& env) {
    tq::platform::ignore_sigpipe();
    tq::platform::SpawnOptions options;
    options.program = fs::path(TQ_BIN_DIR) / "tavelquorn_stdio";
    options.env = env;
    options.stdin_redirect = tq::platform::StdioRedirect::pipe();
    options.stdout_redirect = tq::platform::StdioRedirect::pipe();
    auto spawned = tq::platform::spawn_process(options);
    if (!spawned.ok()) fail("tavelquorn_stdio: " + spawned.error().message);
    child_.emplace(std::move(spawned).value());
    input_ = ::fdopen(child_->stdin_pipe().release(), "w");
    output_ = ::fdopen(child_->stdout_pipe().release(), "r");
  }
  ~Bridge() {
    std::fclose(input_);
    std::fclose(output_);
    (void)child_->wait_for(std::chrono::seconds(10));
  }

  void send(const std::string& line) {
    std::fprintf(input_, "%s\n", line.c_str());
    std::fflush(input_);
  }
  // The answer line to the request `id`.
  std::string call(int id, const std::string& method, const std::string& params) {
    send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","params":)" + params + "}");
    const std::string tag = R"("id":)" + std::to_string(id);
    char* line = nullptr;
    size_t size = 0;
    std::string answer;
    while (::getline(&line, &size, output_) > 0) {
      answer = line;
      if (answer.find(tag) != std::string::npos) break;
      answer.clear();
    }
    std::free(line);
    if (answer.empty()) fail("no answer to " + method);
    return answer;
  }

 private:
  std::optional<tq::platform::ChildProcess> child_;
  FILE* input_ = nullptr;
  FILE* output_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int calls = argc > 1 ? std::atoi(argv[1]) : 200;
  const fs::path model = argc > 2 ? fs::path(argv[2]) : fs::path(TQ_TEST_MODELS_DIR) / "tiny-embed.gguf";
  char root[] = "/tmp/tq-idle-bench-XXXXXX";
  if (!::mkdtemp(root)) fail("mkdtemp");
  ::chmod(root, 0700);
  const fs::path work = root;
  fs::create_directories(work / "data");
  const std::vector<std::string> env = {
      "PATH=/usr/bin:/bin",
      "HOME=" + work.string(),
      "XDG_RUNTIME_DIR=" + work.string(),
      "XDG_CONFIG_HOME=" + work.string(),
      "XDG_DATA_HOME=" + work.string(),
      "TAVELQUORN_DIR=" + (work / "data").string(),
      "TAVELQUORN_MODEL_PATH=" + model.string(),
      "TAVELQUORN_DAILY_BACKUP=0",
      // For the "listening on" line.
      "TAVELQUORN_DIAGNOSTICS=1",
  };
  tq::platform::SpawnOptions options;
  options.program = fs::path(TQ_BIN_DIR) / "tavelquorn_daemon";
  options.env = env;
  options.stdin_redirect = tq::platform::StdioRedirect::null();
  options.stdout_redirect = tq::platform::StdioRedirect::null();
  options.stderr_redirect = tq::platform::StdioRedirect::to_file(work / "stderr");
  auto spawned = tq::platform::spawn_process(options);
  if (!spawned.ok()) fail(spawned.error().message);
  tq::platform::ChildProcess daemon = std::move(spawned).value();
  const Clock::time_point spawned_at = Clock::now();
  while (read_all(work / "stderr").find("listening on ") == std::string::npos) {
    if (Clock::now() - spawned_at > std::chrono::minutes(2)) fail("the daemon never listened: " + read_all(work / "stderr"));
    if (auto ended = daemon.try_wait(); ended.ok() && ended.value()) fail("the daemon ended: " + read_all(work / "stderr"));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  tq::bench::print_machine();
  std::printf("model %s, %d remember calls\n", model.filename().c_str(), calls);

  {
    Bridge bridge(env);
    bridge.call(0, "initialize",
                R"({"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"idle-bench","version":"1"}})");
    bridge.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    const auto burst_from = thread_ticks(daemon.pid());
    const uint64_t before = total(burst_from);
    const Clock::time_point started = Clock::now();
    for (int i = 1; i <= calls; ++i) {
      const std::string text = "note " + std::to_string(i) + " on the harbour ferry, the tide tables and topic " +
                               std::to_string(i % 37) + " with its usual words";
      const std::string answer =
          bridge.call(i, "tools/call", R"({"name":"remember","arguments":{"text":")" + text + R"("}})");
      if (answer.find(R"("isError":true)") != std::string::npos || answer.find(R"("error")") != std::string::npos)
        fail("remember failed: " + answer);
    }
    const double burst_s = std::chrono::duration<double>(Clock::now() - started).count();
    const uint64_t burst = total(thread_ticks(daemon.pid())) - before;
    std::printf("burst: %d calls in %.2f s, daemon CPU %.0f ms\n", calls, burst_s, ticks_ms(burst));
    print_busiest(burst_from, thread_ticks(daemon.pid()));

    // The client stays connected but quiet, as an AI client between turns.
    const auto quiet_from = thread_ticks(daemon.pid());
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const auto quiet_to = thread_ticks(daemon.pid());
    std::printf("idle 10 s after the burst: daemon CPU %.0f ms (floor 0 ms; the burst itself %.0f ms)\n",
                ticks_ms(total(quiet_to) - total(quiet_from)), ticks_ms(burst));
    print_busiest(quiet_from, quiet_to);
  }
  (void)daemon.terminate(std::chrono::seconds(30));
  fs::remove_all(work);
  return 0;
}
