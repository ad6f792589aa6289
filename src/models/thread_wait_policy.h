// How the model runtime's compute threads wait for work. llama.cpp runs its
// graphs on OpenMP threads, and libgomp reads its wait policy from the
// environment (OMP_WAIT_POLICY, GOMP_SPINCOUNT) once, when it loads, before
// main runs. Its default has every thread spin for milliseconds at each
// barrier and after each graph; with several embedding contexts on a busy
// machine the spinning threads take the cores from the threads that have
// work, so each embedding costs seconds of CPU. Passive threads sleep in the
// kernel until work arrives, but a graph has a barrier after every one of
// its hundreds of steps, and a sleep and wake-up at each cost about a third
// of a small batch's time; a short spin first (about a tenth of a millisecond) lets the
// threads meet at a barrier without sleeping while they have work, and
// still sleep at once between decodes. Every program that runs models
// starts this way; the model workers inherit the setting.
#pragma once

#include "base/result.h"
#include "platform/platform_error.h"

namespace tq::models {

// The OpenMP wait policy the model programs run with.
inline constexpr const char* kThreadWaitPolicyVariable = "OMP_WAIT_POLICY";
inline constexpr const char* kThreadWaitPolicy = "PASSIVE";
// How long a passive thread spins before it sleeps, in libgomp's spins.
inline constexpr const char* kThreadSpinCountVariable = "GOMP_SPINCOUNT";
inline constexpr const char* kThreadSpinCount = "10000";

// First thing in main: when the environment names no wait policy, starts
// this program again with the passive one and the short spin (a spin count
// the user set is kept), and does not return then. A policy the user set is
// kept, with no spin count added. An error when the restart failed; the
// program may go on with the spinning default, and its children still get
// the setting.
Status<platform::PlatformError> start_with_passive_thread_waits(char** argv);

}  // namespace tq::models
