/*
 * Lowers the calling thread's CPU and I/O priority and puts them back later. lower_thread_priority
 * reads all old values before it changes anything, then lowers the two parts separately and marks
 * each success in SavedThreadPriority; restore_thread_priority undoes only the marked parts.
 * Lowering counts as a success when either part worked.
 */
#include "platform/thread_priority.h"

#include <linux/capability.h>
#include <linux/ioprio.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "base/settings.h"

namespace tq::platform {
namespace {

constexpr int kLowestBestEffortLevel = 7;

long ioprio_get_thread() { return ::syscall(SYS_ioprio_get, IOPRIO_WHO_PROCESS, ::gettid()); }

int ioprio_set_thread(int value) {
  return static_cast<int>(::syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, ::gettid(), value));
}

bool has_cap_sys_nice() {
  // Pid 0 means the calling thread. Version 3 splits the capability bits over two 32-bit words:
  // CAP_TO_INDEX picks the word, CAP_TO_MASK the bit.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_TO_INDEX(CAP_SYS_NICE)].effective & CAP_TO_MASK(CAP_SYS_NICE)) != 0;
}

// Whether this thread may go back from SCHED_IDLE (or nice 19) to `nice`:
// the kernel allows it with CAP_SYS_NICE or when RLIMIT_NICE reaches it.
bool may_return_to(int nice) {
  // RLIMIT_NICE counts from 1 for nice 19 up to 40 for nice -20, hence 20 - nice: returning to
  // nice 0 needs a limit of at least 20.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NICE, &limit) == 0 &&
      (limit.rlim_cur == RLIM_INFINITY || static_cast<rlim_t>(20 - nice) <= limit.rlim_cur)) {
    return true;
  }
  return has_cap_sys_nice();
}

}  // namespace

bool background_priority_enabled() {
  // Kept in a static, so a later change of the environment has no effect.
  static const bool enabled = base::read_switch(base::env_text_once("TAVELQUORN_BACKGROUND_PRIORITY"));
  return enabled;
}

Result<SavedThreadPriority, PlatformError> lower_thread_priority(BackgroundScope scope) {
  SavedThreadPriority saved;
  const pid_t tid = ::gettid();

  // -1 is also a valid nice value, so only errno, cleared first, tells a failure apart.
  errno = 0;
  saved.nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (saved.nice == -1 && errno != 0) return make_err(last_os_error());
  if (int rc = pthread_getschedparam(pthread_self(), &saved.policy, &saved.param); rc != 0) {
    return make_err(os_error(rc));
  }
  long io = ioprio_get_thread();
  if (io < 0) return make_err(last_os_error());
  saved.io_priority = static_cast<int>(io);

  PlatformError first_error;
  // When a restorable thread could not come back, the CPU part is skipped without an error and the
  // I/O part is still tried.
  if (scope == BackgroundScope::kUntilThreadEnds || may_return_to(saved.nice)) {
    sched_param idle{};
    int rc = pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle);
    if (rc == 0) {
      saved.cpu_lowered = true;
    } else if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), 19) == 0) {
      saved.cpu_lowered = true;
    } else {
      first_error = last_os_error();
    }
  }
  if (ioprio_set_thread(IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, kLowestBestEffortLevel)) == 0) {
    saved.io_lowered = true;
  } else if (first_error.code == 0) {
    first_error = last_os_error();
  }
  if (!saved.cpu_lowered && !saved.io_lowered) {
    if (first_error.code == 0) {
      first_error = os_error_with_message(EPERM, "this thread may not lower its priority");
    }
    return make_err(first_error);
  }
  return saved;
}

Status<PlatformError> restore_thread_priority(const SavedThreadPriority& saved) {
  PlatformError first_error;
  // Policy and nice are both put back, since cpu_lowered does not say whether SCHED_IDLE or nice
  // 19 was used. A failure does not stop the later steps; the first error is returned at the end.
  if (saved.cpu_lowered) {
    if (int rc = pthread_setschedparam(pthread_self(), saved.policy, &saved.param); rc != 0) {
      first_error = os_error(rc);
    }
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), saved.nice) != 0 &&
        first_error.code == 0) {
      first_error = last_os_error();
    }
  }
  if (saved.io_lowered && ioprio_set_thread(saved.io_priority) != 0 && first_error.code == 0) {
    first_error = last_os_error();
  }
  if (first_error.code != 0) return make_err(first_error);
  return {};
}

}  // namespace tq::platform
