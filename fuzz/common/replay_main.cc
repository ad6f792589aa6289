// The replay program of the ordinary build:
//   tq_fuzz_replay TARGET CORPUS...
// runs every corpus file given (files, or folders of files) through the
// named fuzz target's entry function, whole and cut short at up to 64
// places, so the seeds and the torn forms of each stay checked on every
// test run. A finding aborts the program, which fails its test.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/common/replay_targets.h"

namespace {

using tq::fuzz::ReplayTarget;

constexpr size_t kMaxCuts = 64;

std::vector<std::filesystem::path> inputs_of(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> files;
  if (std::filesystem::is_directory(path)) {
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
  } else {
    files.push_back(path);
  }
  return files;
}

void run(const ReplayTarget& target, const std::vector<uint8_t>& bytes, size_t size) {
  // A copy of exactly `size` bytes, so a read past the end is caught.
  std::vector<uint8_t> input(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
  target.test_one_input(input.data(), input.size());
}

const ReplayTarget* target_named(std::string_view name) {
  for (const ReplayTarget& target : tq::fuzz::replay_targets()) {
    if (target.name == name) return &target;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const ReplayTarget* target = argc >= 3 ? target_named(argv[1]) : nullptr;
  if (target == nullptr) {
    std::fprintf(stderr, "usage: tq_fuzz_replay TARGET CORPUS...\ntargets:");
    for (const ReplayTarget& t : tq::fuzz::replay_targets()) std::fprintf(stderr, " %.*s", int(t.name.size()), t.name.data());
    std::fprintf(stderr, "\n");
    return 2;
  }
  if (target->initialize) target->initialize(&argc, &argv);
  size_t files = 0;
  size_t runs = 0;
  for (int i = 2; i < argc; ++i) {
    for (const auto& file : inputs_of(argv[i])) {
      std::ifstream in(file, std::ios::binary);
      std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::fprintf(stderr, "replaying %s\n", file.c_str());
      run(*target, bytes, bytes.size());
      const size_t step = std::max<size_t>(1, bytes.size() / kMaxCuts);
      for (size_t cut = 0; cut < bytes.size(); cut += step) run(*target, bytes, cut);
      ++files;
      runs += 1 + (bytes.size() + step - 1) / step;
    }
  }
  std::fprintf(stderr, "%zu corpus files, %zu runs, no findings\n", files, runs);
  return files == 0 ? 1 : 0;
}
