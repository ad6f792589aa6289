// The last step of a re-embedding, and the finishing of one an earlier run
// was stopped in: the verified copy put at the source path and the original
// kept at the aside name. Every move is an exchange of two names through a
// stand-in folder that holds no store, only a note (the engine's
// kSwapStandInFileName) saying where each store is: the stand-in takes the
// aside name, trades places with the original, then with the copy, and is
// removed. So at every moment the source path holds a folder, the original
// is whole at the source path or at the aside name, the copy is at the
// migration path or the source path and never at the aside name, and the
// store open refuses the stand-in wherever a daemon might look for a store.
// Touches the source, migration and aside paths and nothing else.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "base/result.h"

namespace tq::maintenance {

enum class SwapStage : uint8_t {
  kStandInAside,   // the stand-in holds the aside name; the original is still at the source path
  kOriginalAside,  // the original holds the aside name, the stand-in the source path, the copy the migration path
  kCopyInPlace,    // the copy holds the source path, the stand-in the migration path
};

using SwapStageHook = std::function<void(SwapStage)>;

// The whole swap; `at_stage` hears each stage as it is reached. A failure
// says where each store is (and moves nothing back that already holds its
// final name, apart from the original when the copy cannot follow it).
Status<Error> swap_migrated_store(const std::filesystem::path& source, const std::filesystem::path& migration,
                                  const std::filesystem::path& aside, const SwapStageHook& at_stage);

// What an earlier run stopped during its swap left, and what was done with
// it. kNone: no stand-in at any of the names. kStandInRemoved: only the
// stand-in had been made, at `aside`; it is gone and the source path still
// holds the original. kRolledBack: the stand-in held the source path but
// the copy was gone, so the original was moved back from `aside`.
// kFinished: the copy now holds the source path and the original `aside`.
// kAlreadySwapped: no stand-in, but the store at the source path is the
// copy of a run stopped after its swap, and the original is at `aside`.
struct SwapRecovery {
  enum class Outcome : uint8_t { kNone, kStandInRemoved, kRolledBack, kFinished, kAlreadySwapped };
  Outcome outcome = Outcome::kNone;
  std::filesystem::path aside;
};

// Looks for a stand-in at the source path, the migration path and the aside
// names beside the source, and finishes or undoes the swap it belongs to;
// without one, for the note of a finished swap in the source folder. The
// copy is locked while it is moved into place.
Result<SwapRecovery, Error> finish_interrupted_swap(const std::filesystem::path& source,
                                                    const std::filesystem::path& migration,
                                                    const SwapStageHook& at_stage);

// Removes the finished swap's note from the source folder, once the run has
// said where the original is; a note left behind only repeats that.
void drop_swap_done_note(const std::filesystem::path& source);

}  // namespace tq::maintenance
