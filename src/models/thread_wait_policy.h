// How the model runtime's compute threads wait for work. llama.cpp runs its
// graphs on OpenMP threads, and libgomp reads its wait policy from the
// environment (OMP_WAIT_POLICY, GOMP_SPINCOUNT) once, when it loads, before
// main runs. Its default has every thread spin for milliseconds at each
// barrier and after each graph; with several embedding contexts on a busy
// machine the spinning threads take the cores from the threads that have
// work, so each embedding costs seconds of CPU. A graph has a barrier after
// every one of its hundreds of steps, and a sleep and wake-up at each costs
// a small decode many times its work; a short spin first (GOMP_SPINCOUNT)
// lets the threads meet at a barrier without sleeping while they have
// work, and still sleep soon after a decode.
//
// The policy is the active one, with that short spin count: libgomp counts
// the threads of every context's pool, idle or not, and once they are more
// than the cores the process may run on it spins for a count of its own
// instead of the one given. Under the passive policy that count is none,
// so every barrier of every decode sleeps: with three embedding contexts
// of three or four threads on a few cores, one decode of the tiny model
// took ten to twenty times its time on one thread. Under the active policy
// it is a thousand spins, enough to meet at a barrier; otherwise the two
// policies wait alike, spinning as long as the count given and then
// sleeping, so an idle program stays idle. Every program that runs models
// starts this way; the model workers inherit the setting.
#pragma once

#include "base/result.h"
#include "platform/platform_error.h"

namespace tq::models {

// The OpenMP wait policy the model programs run with.
inline constexpr const char* kThreadWaitPolicyVariable = "OMP_WAIT_POLICY";
inline constexpr const char* kThreadWaitPolicy = "ACTIVE";
// How long a waiting thread spins before it sleeps, in libgomp's spins.
inline constexpr const char* kThreadSpinCountVariable = "GOMP_SPINCOUNT";
inline constexpr const char* kThreadSpinCount = "10000";

// First thing in main: when the environment names no wait policy, starts
// this program again with this one and the short spin (a spin count the
// user set is kept), and does not return then. A policy the user set is
// kept, with no spin count added. An error when the restart failed; the
// program may go on with the spinning default, and its children still get
// the setting.
Status<platform::PlatformError> start_with_short_thread_spins(char** argv);

}  // namespace tq::models
