// Background priority for the calling thread: the CPU scheduler's idle class
// (SCHED_IDLE) and the lowest best-effort I/O level, the nearest match of a
// Windows thread's background mode. Applies to the calling thread only. The
// one setting that turns it off for every background worker is read here.
//
// Linux lets an unprivileged thread lower its CPU priority but not raise it
// again (that needs CAP_SYS_NICE or a high enough RLIMIT_NICE). A thread that
// must come back, such as a pool thread that runs other work afterwards,
// asks for kRestorable and then gets the CPU part only where the return is
// permitted; the I/O part can always be undone.
#pragma once

#include <sched.h>

#include "base/result.h"
#include "platform/platform_error.h"

namespace tq::platform {

// Background priority for background workers (TAVELQUORN_BACKGROUND_PRIORITY,
// once per process): on unless the trimmed value is exactly "0".
bool background_priority_enabled();

enum class BackgroundScope {
  kUntilThreadEnds,  // the thread never leaves background mode
  kRestorable,       // restore_thread_priority will be called on this thread
};

// What lower_thread_priority changed and the values to put back.
struct SavedThreadPriority {
  bool cpu_lowered = false;
  bool io_lowered = false;
  int policy = SCHED_OTHER;
  sched_param param{};
  int nice = 0;
  int io_priority = 0;
};

// Lowers the calling thread. Fails only when nothing at all could be lowered.
Result<SavedThreadPriority, PlatformError> lower_thread_priority(BackgroundScope scope);

// Puts back what `saved` records, on the thread that lowered itself.
Status<PlatformError> restore_thread_priority(const SavedThreadPriority& saved);

}  // namespace tq::platform
