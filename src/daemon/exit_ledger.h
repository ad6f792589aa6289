// The exit ledger: run_state.json in the store folder remembers, across runs
// of the daemon, whether each run ended in order, the abnormal exits and
// faults of each version, and whether a start-up is under way; from that
// history comes the rule that sends the models into worker processes. The
// process keeps one copy of the ledger behind one mutex and hands every new
// copy to the model runtime's isolation decision. The daemon marks the
// beginning and the completion of its start-up and its orderly exits; a
// fault handler counts faults. Touches only run_state.json (and its
// temporary file).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "records/run_state.h"

namespace tq::daemon {

// A start-up of `version` has begun: an earlier start-up that never
// completed is counted as an abnormal exit of its version, the start-up
// marker is written, and the process-wide copy (which already counts a
// previous run still marked running) is what the isolation decision reads
// for the rest of start-up.
void ledger_record_event(const std::filesystem::path& data_dir, std::string_view version);

// Start-up has completed: a previous run still marked running is counted,
// the run is marked running, the fault handlers are installed, and the
// summary for `version` is returned.
records::ExitSnapshot ledger_open_at_start(const std::filesystem::path& data_dir, std::string_view version);

// Start-up ended with an error: the marker is cleared so that an orderly
// failed start is not counted. Does nothing while an exception unwinds the
// caller, or when start-up completed.
void ledger_clear_startup_marker();

// An orderly end: running false and no marker, merged with what the file
// holds now so that counts written meanwhile are kept.
void ledger_mark_clean_exit();

// The summary of the process-wide copy for its version now; none before
// ledger_record_event.
std::optional<records::ExitSnapshot> ledger_snapshot();

// Counts one fault of the running version in the file, unless the calling
// thread is inside a recoverable scope. The fault handlers call it; so does
// the accept loop for a connection task that ended with an exception.
void ledger_record_panic();

// The calling thread's recoverable-scope counter: a fault of a thread whose
// counter is above zero is recovered by its owner and not counted.
void enter_thread_scope();
void leave_thread_scope();

// Tests: forget the process-wide copy.
void reset_exit_ledger_for_testing();

}  // namespace tq::daemon
