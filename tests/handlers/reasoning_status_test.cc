// The reasoning pieces of a recall answer: the status record it carries,
// and the note when reasoning gave no verified answer.
#include "handlers/recall/reasoning_status.h"

#include <gtest/gtest.h>

#include <string>

namespace tq::handlers {
namespace {

using models::ProvisionState;
using models::ReasoningTier;

// Checks how a tier, a provisioning state and a loaded flag become the status record of an answer,
// and how the fallback note fills an answer's status and message. The fake view hands back the
// values it was built with, so each table row alone decides what reasoning_status_out sees. The
// note test needs no view: it passes a RecallResult and a list of earlier notes straight to
// reasoning_fallback_note.
class FakeReasoningState : public ReasoningStateView {
 public:
  FakeReasoningState(ReasoningTier tier, ProvisionState status, bool loaded)
      : tier_(tier), status_(std::move(status)), loaded_(loaded) {}
  ReasoningTier tier() override { return tier_; }
  ProvisionState status() override { return status_; }
  bool try_in_progress() override { return loaded_; }

 private:
  ReasoningTier tier_;
  ProvisionState status_;
  bool loaded_;
};

TEST(ReasoningStatus, FromTierLoadedModelAndProvisioning) {
  struct Case {
    ReasoningTier tier;
    ProvisionState status;
    bool loaded;
    bool available;
    std::string tier_name;
    std::string provisioning;
    std::optional<std::string> reason;
  };
  // Off reports hardware_too_slow even with a loaded model. Otherwise a loaded model is available
  // while provisioning is still idle, and a ready one is available before it is loaded. Idle and
  // in progress share the reason model_provisioning; a failure has its own.
  for (const Case& c : {
           Case{ReasoningTier::Off, models::ProvisionReady{}, true, false, "off", "ready", "hardware_too_slow"},
           Case{ReasoningTier::Minimal, models::ProvisionIdle{}, true, true, "minimal", "idle", std::nullopt},
           Case{ReasoningTier::Default, models::ProvisionReady{}, false, true, "default", "ready", std::nullopt},
           Case{ReasoningTier::High, models::ProvisionFailed{"disk full"}, false, false, "high", "failed: disk full",
                "model_load_failed"},
           Case{ReasoningTier::High, models::ProvisionIdle{}, false, false, "high", "idle", "model_provisioning"},
           Case{ReasoningTier::Default, models::ProvisionInProgress{"12%"}, false, false, "default",
                "in_progress: 12%", "model_provisioning"},
       }) {
    FakeReasoningState state(c.tier, c.status, c.loaded);
    const catalogue::ReasoningStatusOut out = reasoning_status_out(state);
    EXPECT_EQ(out.available, c.available) << c.tier_name << " " << c.provisioning;
    EXPECT_EQ(out.tier, c.tier_name);
    EXPECT_EQ(out.provisioning, c.provisioning);
    EXPECT_EQ(out.reason, c.reason) << c.tier_name << " " << c.provisioning;
  }
}

TEST(ReasoningStatus, FallbackNoteCompletesMessageAndStatus) {
  // With reasoning_unavailable unset and no notes, the call must leave the result as it was.
  catalogue::RecallResult plain;
  reasoning_fallback_note(plain, {});
  EXPECT_EQ(plain.status, catalogue::ToolStatus::kOk);
  EXPECT_FALSE(plain.message);

  catalogue::RecallResult unreasoned;
  unreasoned.reasoning_unavailable = catalogue::reasoning_unavailable(4);
  // Earlier notes come first, joined to the fallback text with "; ".
  reasoning_fallback_note(unreasoned, {"scope note"});
  EXPECT_EQ(unreasoned.status, catalogue::ToolStatus::kDegraded);
  EXPECT_EQ(unreasoned.message,
            "scope note; reasoning: true was requested but no verified answer was produced (reason: timeout); "
            "`hits` are the plain, unreasoned results");
}

}  // namespace
}  // namespace tq::handlers
