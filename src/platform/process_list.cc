/*
 * Collects process ids by walking /proc and keeping the entries whose whole name is a positive
 * number.
 */
#include "platform/process_list.h"

#include <dirent.h>

#include <cstdlib>
#include <memory>

namespace tq::platform {

std::vector<pid_t> running_process_ids() {
  std::vector<pid_t> ids;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), &::closedir);
  if (!proc) return ids;
  while (const dirent* entry = ::readdir(proc.get())) {
    char* end = nullptr;
    const long id = std::strtol(entry->d_name, &end, 10);
    // "123" is kept; "self" has no digits to convert and "12x" leaves a tail, so both are dropped.
    if (end != entry->d_name && *end == '\0' && id > 0) ids.push_back(static_cast<pid_t>(id));
  }
  return ids;
}

}  // namespace tq::platform
