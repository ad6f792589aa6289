// The store's key generator: every new record key comes from here, so keys
// only ever move forward, across saves, partitions and connector commits.

#include <array>

#include "base/random.h"
#include "base/time.h"
#include "engine/store.h"

namespace tq::engine {

namespace {
// The benchmarks' deterministic mode pins the clock here so that runs with
// one seed write byte-identical stores.
constexpr uint64_t kDeterministicKeyTimeMs = 1700000000000ull;
}  // namespace

ObjectKey Store::next_key() {
  std::array<uint8_t, 10> random{};
  ObjectKey next;
  if (keys_.seeded) {
    if (keys_.last.unix_ms() < kDeterministicKeyTimeMs) {
      for (auto& byte : random) byte = static_cast<uint8_t>((*keys_.seeded)());
      next = ObjectKey::from_parts(kDeterministicKeyTimeMs, random);
    } else {
      next = keys_.last.successor_saturating();
    }
  } else {
    base::fill_random(random.data(), random.size());
    next = ObjectKey::next_monotonic(keys_.last, env_.clock(), random);
  }
  keys_.last = next;
  return next;
}

}  // namespace tq::engine
