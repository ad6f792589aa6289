// What one request line costs the daemon before any admission, beside the
// parse a user would pick instead (nlohmann's, which takes a repeated key
// and keeps its last value), on the same bytes:
//   - a megabyte of one key given again and again in a tool's arguments;
//   - 0.4 MB in which a key is given again and again under a key of 200 kB;
//   - a clean request of a megabyte (every key given once), which the daemon
//     serves.
// For a refused line the daemon's cost is its strict read, which stops at
// the first repeat, and the answer by the request's id, which reads the
// line once more; for the clean one it is the strict read alone. Reports
// each daemon row as a multiple of the plain parse of its line, then the
// machine (cores, load).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "common/machine.h"
#include "mcp/json_text.h"
#include "mcp/repeated_key.h"

namespace {

constexpr size_t kMegabyte = 1u << 20;

std::string megabyte_of_repeats() {
  std::string line = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"remember","arguments":{"text":"a")";
  while (line.size() < kMegabyte) line += R"(,"a":1)";
  return line + "}}}";
}

std::string repeats_under_a_long_key() {
  std::string line = R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"remember",")" +
                     std::string(200'000, 'k') + R"(":{"a":1)";
  while (line.size() < 400'000) line += R"(,"a":1)";
  return line + "}}}";
}

std::string clean_megabyte() {
  std::string line = R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"remember","arguments":{"text":"a")";
  for (size_t i = 0; line.size() < kMegabyte; ++i) line += ",\"a" + std::to_string(i) + "\":1";
  return line + "}}}";
}

const std::map<std::string, std::string>& lines() {
  static const std::map<std::string, std::string> all = {
      {"repeats_1MB", megabyte_of_repeats()},
      {"long_key_400kB", repeats_under_a_long_key()},
      {"clean_1MB", clean_megabyte()},
  };
  return all;
}

void PlainParse(benchmark::State& state, const std::string& name) {
  const std::string& line = lines().at(name);
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(line));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}

// What the session does with the line: the strict read, and for a line it
// refuses the answer that names the request's id.
void DaemonAnswer(benchmark::State& state, const std::string& name) {
  const std::string& line = lines().at(name);
  for (auto _ : state) {
    auto read = tq::mcp::parse_json_text(line);
    if (read.ok()) {
      benchmark::DoNotOptimize(read);
    } else {
      benchmark::DoNotOptimize(tq::mcp::answer_unreadable_line(line, read.error()));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}

// The console's rows, with each run's time kept by name for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) times[run.benchmark_name()] = run.GetAdjustedRealTime();
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  for (const auto& [name, line] : lines()) {
    benchmark::RegisterBenchmark(("PlainParse/" + name).c_str(), PlainParse, name)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("DaemonAnswer/" + name).c_str(), DaemonAnswer, name)->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tq::bench::print_machine();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const auto& [name, line] : lines()) {
    const auto plain = reporter.times.find("PlainParse/" + name);
    const auto daemon = reporter.times.find("DaemonAnswer/" + name);
    if (plain == reporter.times.end() || daemon == reporter.times.end() || plain->second <= 0) continue;
    std::printf("%s (%zu bytes): the daemon's answer takes %.2fx the plain parse (%.2f ms against %.2f ms)\n",
                name.c_str(), line.size(), daemon->second / plain->second, daemon->second, plain->second);
  }
  tq::bench::print_machine();
  benchmark::Shutdown();
  return 0;
}
