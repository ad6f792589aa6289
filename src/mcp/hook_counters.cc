/*
 * Keeps one process-wide set of counters and copies it out one load at a time, so a record may mix
 * values from different moments.
 */
#include "mcp/hook_counters.h"

namespace tq::mcp {

HookBudgetCounters& hook_budget_counters() {
  static HookBudgetCounters counters;
  return counters;
}

tools::HookOut diagnostics_static_record() {
  const HookBudgetCounters& c = hook_budget_counters();
  tools::HookOut out;
  out.recalls = c.recalls.load();
  out.over_budget = c.over_budget.load();
  out.slowest_ms = c.slowest_ms.load();
  return out;
}

}  // namespace tq::mcp
