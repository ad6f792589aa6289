// The recall hook's budget counters: three process-wide figures (recalls
// counted, recalls over their time budget, the slowest in milliseconds)
// that recall updates for the hook client and the diagnostics report copies
// as its `hook` record. Atomic; read without a lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "catalogue/diagnostics_detail_records.h"

namespace tq::handlers {

struct HookBudgetCounters {
  std::atomic<uint64_t> recalls{0};
  std::atomic<uint64_t> over_budget{0};
  std::atomic<uint64_t> slowest_ms{0};
};

HookBudgetCounters& hook_budget_counters();

// A copy of the counters as they stand.
catalogue::HookOut diagnostics_static_record();

}  // namespace tq::handlers
