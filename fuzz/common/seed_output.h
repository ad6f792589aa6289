// Seeds that a target makes with the system's own encoders: with
// TQ_FUZZ_SEEDS_OUT=<folder> set, the target's LLVMFuzzerInitialize writes
// them there and the program ends.
#pragma once

#include <cstdlib>
#include <filesystem>

namespace tq::fuzz {

inline void write_seeds_if_asked(void (*write_seeds)(const std::filesystem::path& dir)) {
  if (const char* out = std::getenv("TQ_FUZZ_SEEDS_OUT")) {
    write_seeds(out);
    std::exit(0);
  }
}

}  // namespace tq::fuzz
