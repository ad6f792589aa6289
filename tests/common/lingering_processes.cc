#include "common/lingering_processes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include "platform/process_handle.h"
#include "platform/process_list.h"

namespace tq::testing {
namespace {

namespace fs = std::filesystem;

// Empty when the file cannot be read: a process that ends meanwhile takes
// its /proc files with it (the stream then reports ESRCH by throwing).
std::string read_whole(const fs::path& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  } catch (const std::exception&) {
    return {};
  }
}

// Whether `text` names `dir` or something under it.
bool names_dir(const std::string& text, const std::string& dir) {
  for (size_t at = text.find(dir); at != std::string::npos; at = text.find(dir, at + 1)) {
    const size_t end = at + dir.size();
    if (end == text.size() || text[end] == '/' || text[end] == '\0' || text[end] == ' ' || text[end] == ':') return true;
  }
  return false;
}

struct KeptProcesses {
  std::mutex mutex;
  std::vector<pid_t> pids;
  std::vector<std::vector<std::string>> environments;
};

KeptProcesses& kept_processes() {
  static KeptProcesses* kept = new KeptProcesses();
  return *kept;
}

bool holds(const std::string& environment, const std::string& entry) {
  for (size_t at = environment.find(entry); at != std::string::npos; at = environment.find(entry, at + 1)) {
    const size_t end = at + entry.size();
    if ((at == 0 || environment[at - 1] == '\0') &&
        (entry.ends_with('=') || end == environment.size() || environment[end] == '\0'))
      return true;
  }
  return false;
}

bool kept_for_the_program(pid_t pid, const std::string& environment) {
  KeptProcesses& kept = kept_processes();
  std::lock_guard lock(kept.mutex);
  if (std::find(kept.pids.begin(), kept.pids.end(), pid) != kept.pids.end()) return true;
  return std::any_of(kept.environments.begin(), kept.environments.end(), [&](const std::vector<std::string>& entries) {
    return std::all_of(entries.begin(), entries.end(),
                       [&](const std::string& entry) { return holds(environment, entry); });
  });
}

struct Lingering {
  platform::ProcessHandle handle;
  std::string command;
};

// The parent and the start time (in clock ticks since boot) from a
// process's stat line; none when it cannot be read.
struct Descent {
  pid_t parent = 0;
  unsigned long long started = 0;
};

std::optional<Descent> descent_of(const fs::path& proc) {
  const std::string stat = read_whole(proc / "stat");
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  // ") <state> <parent> ..." with the start time the 20th field after the name.
  std::istringstream fields(stat.substr(name_end + 1));
  std::string field;
  Descent descent;
  for (int n = 1; n <= 20 && fields >> field; ++n) {
    if (n == 2) descent.parent = static_cast<pid_t>(std::atol(field.c_str()));
    if (n == 20) descent.started = std::strtoull(field.c_str(), nullptr, 10);
  }
  if (!fields) return std::nullopt;
  return descent;
}

// The processes that name one of `dirs`, and those they started (a script's
// own children name nothing of the test's); never one kept for the program
// or started by one. Read while a handle on each process is open, so that a
// pid reused meanwhile is not taken for one of ours.
std::vector<Lingering> processes_naming(const std::vector<fs::path>& dirs) {
  struct Seen {
    platform::ProcessHandle handle;
    pid_t parent;
    bool named;
    bool kept;
    std::string command;
  };
  std::map<pid_t, Seen> seen;
  // What a test started is younger than this program: the older processes
  // (most of the computer's) are passed over on their stat line alone.
  static const unsigned long long self_started = [] {
    const auto self = descent_of("/proc/self");
    return self ? self->started : 0;
  }();
  for (pid_t pid : platform::running_process_ids()) {
    if (pid == ::getpid()) continue;
    const fs::path proc = fs::path("/proc") / std::to_string(pid);
    const std::optional<Descent> descent = descent_of(proc);
    if (!descent || descent->started < self_started) continue;
    auto handle = platform::ProcessHandle::open(pid);
    if (!handle.ok()) continue;
    const auto runs_as_us = handle.value().runs_as(::getuid());
    if (!runs_as_us.ok() || !runs_as_us.value()) continue;
    std::error_code ec;
    const std::string texts[] = {read_whole(proc / "cmdline"), fs::read_symlink(proc / "exe", ec).string(),
                                 fs::read_symlink(proc / "cwd", ec).string(), read_whole(proc / "environ")};
    const bool named = std::any_of(dirs.begin(), dirs.end(), [&](const fs::path& dir) {
      return std::any_of(std::begin(texts), std::end(texts),
                         [&](const std::string& text) { return names_dir(text, dir.string()); });
    });
    if (!handle.value().running()) continue;
    std::string command = texts[0];
    std::replace(command.begin(), command.end(), '\0', ' ');
    seen.emplace(pid, Seen{std::move(handle).value(), descent->parent, named, kept_for_the_program(pid, texts[3]),
                           "pid " + std::to_string(pid) + ": " + command});
  }
  // Whether the process or one of its forebears (among ours) is `which`.
  const auto descends = [&](pid_t pid, const auto& which) {
    for (int depth = 0; depth < 64; ++depth) {
      const auto it = seen.find(pid);
      if (it == seen.end()) return false;
      if (which(pid, it->second)) return true;
      pid = it->second.parent;
    }
    return false;
  };
  std::vector<Lingering> found;
  for (auto& [pid, process] : seen) {
    if (descends(pid, [](pid_t, const Seen& s) { return s.kept; })) continue;
    if (!descends(pid, [](pid_t, const Seen& s) { return s.named; })) continue;
    found.push_back({std::move(process.handle), process.command});
  }
  return found;
}

bool all_ended(const std::vector<Lingering>& processes, std::chrono::steady_clock::time_point deadline) {
  for (const Lingering& process : processes) {
    while (process.handle.running()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return true;
}

}  // namespace

void keep_for_the_program(pid_t pid) {
  KeptProcesses& kept = kept_processes();
  std::lock_guard lock(kept.mutex);
  kept.pids.push_back(pid);
}

void keep_for_the_program(const std::vector<std::string>& entries) {
  KeptProcesses& kept = kept_processes();
  std::lock_guard lock(kept.mutex);
  kept.environments.push_back(entries);
}

std::vector<std::string> end_processes_naming(const std::vector<fs::path>& dirs, int signal) {
  const std::vector<Lingering> lingering = processes_naming(dirs);
  std::vector<std::string> commands;
  if (lingering.empty()) return commands;
  for (const Lingering& process : lingering) {
    (void)process.handle.send_signal(signal);
    commands.push_back(process.command);
  }
  if (!all_ended(lingering, std::chrono::steady_clock::now() + std::chrono::seconds(60))) {
    for (const Lingering& process : lingering) (void)process.handle.send_signal(SIGKILL);
    (void)all_ended(lingering, std::chrono::steady_clock::now() + std::chrono::seconds(60));
  }
  return commands;
}

void end_processes_naming_after_this_program(const std::vector<fs::path>& dirs) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return;
  const pid_t watcher = ::fork();
  if (watcher < 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    return;
  }
  if (watcher > 0) {
    ::close(ends[0]);
    // The write end is held until this program ends; no program it starts
    // inherits it.
    keep_for_the_program(watcher);
    return;
  }
  ::setsid();
  // Its own ends only: nothing of the program's (the output the test
  // runner reads until every writer is gone) stays open in it.
  const int quiet = ::open("/dev/null", O_RDWR);
  ::dup2(ends[0], STDIN_FILENO);
  ::dup2(quiet, STDOUT_FILENO);
  ::dup2(quiet, STDERR_FILENO);
  ::close_range(3, ~0U, 0);
  char byte;
  ssize_t got;
  do {
    got = ::read(STDIN_FILENO, &byte, 1);
  } while (got > 0 || (got < 0 && errno == EINTR));
  (void)end_processes_naming(dirs);
  for (const fs::path& dir : dirs) {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  ::_exit(0);
}

}  // namespace tq::testing
