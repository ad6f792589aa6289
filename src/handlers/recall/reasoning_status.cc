/*
 * Reports whether reasoning can run, and completes a recall result's message and status. The tier
 * is decided first, then a loaded model, then the provisioning status.
 */
#include "handlers/recall/reasoning_status.h"

#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "handlers/result_helpers.h"

namespace tq::handlers {

catalogue::ReasoningStatusOut reasoning_status_out(ReasoningStateView& state) {
  catalogue::ReasoningStatusOut out;
  const models::ReasoningTier tier = state.tier();
  const models::ProvisionState status = state.status();
  out.tier = std::string(models::tier_name(tier));
  out.provisioning = models::provision_status_text(status);
  if (tier == models::ReasoningTier::Off) {
    out.available = false;
    out.reason = "hardware_too_slow";
    return out;
  }
  // False can also mean that a pass holds the lock, so it does not settle the matter: the status
  // decides below, and a busy but ready model still shows as available.
  if (state.try_in_progress()) {
    out.available = true;
    return out;
  }
  std::visit(
      [&out](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, models::ProvisionReady>) {
          out.available = true;
        } else if constexpr (std::is_same_v<S, models::ProvisionFailed>) {
          out.available = false;
          out.reason = "model_load_failed";
        } else {
          // Idle lands here together with provisioning, as every state other than ready or failed
          // does.
          out.available = false;
          out.reason = "model_provisioning";
        }
      },
      status);
  return out;
}

void reasoning_fallback_note(catalogue::RecallResult& result, std::vector<std::string> notes) {
  if (result.reasoning_unavailable) {
    notes.push_back("reasoning: true was requested but no verified answer was produced (reason: " +
                    result.reasoning_unavailable->reason + "); `hits` are the plain, unreasoned results");
  }
  // The status follows from the joined message, so the two cannot disagree; the fall-back sentence
  // must be added before this.
  result.message = join_notes(notes);
  result.status = result.message ? catalogue::ToolStatus::kDegraded : catalogue::ToolStatus::kOk;
}

}  // namespace tq::handlers
