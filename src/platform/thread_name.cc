/*
 * Shortens a thread name to what the kernel accepts, then sets or reads it through pthread calls,
 * which return their error number instead of setting errno.
 */
#include "platform/thread_name.h"

#include <pthread.h>

namespace tq::platform {
namespace {

constexpr size_t kMaxNameBytes = 15;
constexpr std::string_view kProductPrefix = "tavelquorn-";
constexpr std::string_view kShortPrefix = "tq-";

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string fit_thread_name(std::string_view name) {
  std::string fitted(name.substr(0, name.find('\0')));
  // Only names that are too long have the prefix shortened: tavelquorn-embed-query, 22 bytes,
  // becomes tq-embed-query, 14.
  if (fitted.size() > kMaxNameBytes && fitted.compare(0, kProductPrefix.size(), kProductPrefix) == 0) {
    fitted.replace(0, kProductPrefix.size(), kShortPrefix);
  }
  if (fitted.size() > kMaxNameBytes) {
    // fitted[cut] is the first byte dropped. If it continues a character, the cut moves back to
    // that character's first byte, so no half character is left.
    size_t cut = kMaxNameBytes;
    while (cut > 0 && is_continuation_byte(fitted[cut])) --cut;
    fitted.resize(cut);
  }
  return fitted;
}

Status<PlatformError> set_current_thread_name(std::string_view name) {
  std::string fitted = fit_thread_name(name);
  if (int rc = pthread_setname_np(pthread_self(), fitted.c_str()); rc != 0) {
    return make_err(os_error(rc));
  }
  return {};
}

Result<std::string, PlatformError> current_thread_name() {
  char buffer[kMaxNameBytes + 1] = {};
  if (int rc = pthread_getname_np(pthread_self(), buffer, sizeof buffer); rc != 0) {
    return make_err(os_error(rc));
  }
  return std::string(buffer);
}

}  // namespace tq::platform
