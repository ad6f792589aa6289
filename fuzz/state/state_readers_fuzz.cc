// libFuzzer entry: every state and sync record reader over the input; a
// crash, a hang, a sanitizer report or a record that does not survive its
// own writer is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "fuzz/state/read_all.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto broken = tq::state::fuzz::read_all(bytes)) {
    std::fprintf(stderr, "%s did not survive a write and a read\n", broken->c_str());
    __builtin_trap();
  }
  return 0;
}
