#include "models/reasoning_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "base/time.h"
#include "platform/user_folders.h"

namespace tq::models {

namespace {

std::mutex& accelerator_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<std::string>& accelerator_slot() {
  static std::optional<std::string> slot;
  return slot;
}

// Moves a log that reached its cap aside. Two writers may race here; the
// loser's rename fails or moves a fresh file, which loses no line of the
// current file.
void rotate_when_full(const std::filesystem::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return;
  if (static_cast<uint64_t>(info.st_size) < kReasoningLogCapBytes) return;
  std::filesystem::path previous = file;
  previous += ".1";
  ::rename(file.c_str(), previous.c_str());
}

}  // namespace

std::optional<std::filesystem::path> logs_dir() {
  std::optional<std::filesystem::path> base = platform::local_app_data_dir();
  if (!base) return std::nullopt;
  return *base / "tavelquorn" / "logs";
}

void append_reasoning_log(std::string_view text) {
  const std::optional<std::filesystem::path> dir = logs_dir();
  if (!dir) return;
  std::error_code ignored;
  std::filesystem::create_directories(*dir, ignored);
  const std::filesystem::path file = *dir / "reasoning.log";
  rotate_when_full(file);
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  std::string line(text);
  line.push_back('\n');
  // One write per line keeps lines of concurrent writers whole.
  size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  ::close(fd);
}

void reasoning_log(std::string_view text) {
  std::string line = base::format_rfc3339_ms(base::now_unix_ms());
  line.push_back(' ');
  line.append(text);
  append_reasoning_log(line);
}

void record_reasoning_accelerator(std::string text) {
  std::lock_guard lock(accelerator_mutex());
  accelerator_slot() = std::move(text);
}

std::optional<std::string> last_reasoning_accelerator() {
  std::lock_guard lock(accelerator_mutex());
  return accelerator_slot();
}

}  // namespace tq::models
