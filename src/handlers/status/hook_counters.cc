/*
 * Keeps one set of recall counters, built on first use, and copies it load by load, so a copy may
 * straddle an update.
 */
#include "handlers/status/hook_counters.h"

namespace tq::handlers {

HookBudgetCounters& hook_budget_counters() {
  static HookBudgetCounters counters;
  return counters;
}

catalogue::HookOut diagnostics_static_record() {
  const HookBudgetCounters& c = hook_budget_counters();
  catalogue::HookOut out;
  out.recalls = c.recalls.load();
  out.over_budget = c.over_budget.load();
  out.slowest_ms = c.slowest_ms.load();
  return out;
}

}  // namespace tq::handlers
