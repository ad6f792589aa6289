// Shared pieces of the index benchmark: options, timing, seeded data and
// the printed figure lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tq::bench {

struct Options {
  size_t vectors = 100000;
  size_t dim = 768;
  size_t queries = 200;
  size_t k = 10;
  size_t train = 20000;  // the codebook's training sample
  size_t docs = 100000;
  size_t fts_queries = 2000;
  uint32_t seed = 42;
  bool vectors_only = false;
  bool fts_only = false;
};

class Stopwatch {
 public:
  Stopwatch() : start_(std::chrono::steady_clock::now()) {}
  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

// One figure per line: what was measured, our figure, the comparison's.
inline void figure(const std::string& what, const std::string& ours, const std::string& theirs) {
  std::printf("%s: tavelquorn %s | %s\n", what.c_str(), ours.c_str(), theirs.c_str());
  std::fflush(stdout);
}

inline std::string fmt(const char* format, double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

void run_vector_bench(const Options& options);
void run_fts_bench(const Options& options);

}  // namespace tq::bench
