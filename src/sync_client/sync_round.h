// One sync round: the gates (an account signed in, this computer active on
// the vault), the team pass, then the personal stream in turns of pull
// (every page), collect and upload (at most 50 turns, one batch each), and
// last the synced-keys pass. The store lock is taken around each store step
// alone, never across a request to the account service. A round keeps no
// state of its own: what it reached is recorded by its steps, and the next
// round starts from the position in the store. A stop asked for between two
// steps ends the round early as failed; nothing of its recorded work is lost.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/shared_store.h"
#include "state/sync_reports.h"
#include "sync_client/round_steps.h"

namespace tq::sync_client {

inline constexpr int kRoundTurns = 50;

struct RoundOutcome {
  enum class Kind { kSkipped, kFailed, kCompleted };
  Kind kind = Kind::kSkipped;
  std::string text;  // the skip reason, or the failure's display text
  state::SyncReport report;
  std::optional<state::TeamReport> team;  // none: no organisation and no team error
  // Completed, yet every append of the personal stream was refused as a
  // conflict and no pull brought an entry: what the conflicts promised never
  // came, and this computer's changes are still pending.
  bool appends_refused_unanswered = false;
};

// `stop` may be null.
RoundOutcome run_sync_round(engine::SharedStore& shared, const std::filesystem::path& account_folder,
                            const RoundSteps& steps, const std::atomic<bool>* stop = nullptr);

}  // namespace tq::sync_client
