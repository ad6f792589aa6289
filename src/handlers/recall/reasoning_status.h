// The two pieces of a recall answer that report on reasoning: the
// `reasoning_status` record (whether a reasoning pass would run now, the
// tier, the model's provisioning) and the note added when reasoning was
// asked for but gave no verified answer. The reasoning state is read
// through ReasoningStateView, which the reasoning state implements; nothing
// here waits for a running pass.
#pragma once

#include <string>
#include <vector>

#include "models/reasoning_catalogue.h"
#include "catalogue/reasoning_records.h"
#include "catalogue/recall_results.h"

namespace tq::handlers {

class ReasoningStateView {
 public:
  virtual ~ReasoningStateView() = default;
  virtual models::ReasoningTier tier() = 0;
  // The model's status: idle (not configured), provisioning, ready, failed.
  virtual models::ProvisionState status() = 0;
  // Takes the model lock without waiting: true when it was free and a
  // reasoning model is loaded; false otherwise, also when someone holds it.
  virtual bool try_in_progress() = 0;
};

// Tier off: unavailable, "hardware_too_slow". A loaded model (its lock
// free): available. Otherwise by the status: ready is available, failed is
// "model_load_failed", idle and provisioning are "model_provisioning".
catalogue::ReasoningStatusOut reasoning_status_out(ReasoningStateView& state);

// Completes a recall result's `message` and `status` from its notes, after
// adding the fall-back sentence when it carries a `reasoning_unavailable`
// reason: with notes the message joins them and the status is "degraded";
// without, no message and "ok".
void reasoning_fallback_note(catalogue::RecallResult& result, std::vector<std::string> notes);

}  // namespace tq::handlers
