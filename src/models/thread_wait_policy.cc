/*
 * Hands the wait policy to the platform's restart helper as the deciding variable, with the spin
 * count as its companion.
 */
#include "models/thread_wait_policy.h"

#include "platform/self_restart.h"

namespace tq::models {

Status<platform::PlatformError> start_with_short_thread_spins(char** argv) {
  return platform::restart_with_env_default(argv, {kThreadWaitPolicyVariable, kThreadWaitPolicy},
                                            {{kThreadSpinCountVariable, kThreadSpinCount}});
}

}  // namespace tq::models
