#include "daemon/exit_ledger.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>

#include "base/time.h"
#include "base/version.h"
#include "local_state/daemon_log.h"
#include "local_state/run_state_file.h"
#include "models/model_isolation.h"
#include "store/file_system.h"

namespace tq::daemon {
namespace {

namespace fs = std::filesystem;

struct LedgerCopy {
  records::RunState state;
  fs::path data_dir;
};

std::mutex& ledger_mutex() {
  static std::mutex* mutex = new std::mutex;  // never destroyed: faults may arrive during exit
  return *mutex;
}

std::optional<LedgerCopy>& ledger_copy() {
  static auto* copy = new std::optional<LedgerCopy>;
  return *copy;
}

thread_local uint32_t recoverable_scope = 0;

// Caller holds the mutex.
void replace_copy(records::RunState state, const fs::path& data_dir) {
  models::publish_run_state(state);
  ledger_copy() = LedgerCopy{std::move(state), data_dir};
}

// The daemon's store, whose folder holds the ledger, is always opened on
// the real file system.
store::FileSystem& ledger_files() { return store::FileSystem::real(); }

// The ledger is often the first to write: the folder it makes must be as
// private as the store's own (the undo list keeps previews of forgotten text).
void create_data_dir(const fs::path& data_dir) { (void)store::FileSystem::real().create_dirs(data_dir); }

// Caller holds the mutex.
void count_panic_locked() {
  std::optional<LedgerCopy>& copy = ledger_copy();
  if (!copy) return;
  ++copy->state.panics_by_version[copy->state.version];
  models::publish_run_state(copy->state);
  write_run_state(copy->data_dir, copy->state, ledger_files());
}

// --- Fault handlers --------------------------------------------------------

// An exception nobody caught: counted, described, and the process ends
// with the daemon's fault code (the standard handler would only abort).
[[noreturn]] void on_terminate() {
  ledger_record_panic();
  const std::exception_ptr fault = std::current_exception();
  const std::string what = fault ? fault_description(fault) : "the runtime gave up without an exception";
  log_line("fault: " + what + "; exiting");
  std::_Exit(101);
}

constexpr std::array<int, 5> kFatalSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

void on_fatal_signal(int signal_number) {
  // Counting allocates and writes a file, which a broken process may not
  // finish: an alarm ends the attempt rather than leave the process hanging.
  ::signal(SIGALRM, SIG_DFL);
  ::alarm(2);
  if (recoverable_scope == 0 && ledger_mutex().try_lock()) {
    count_panic_locked();
    ledger_mutex().unlock();
  }
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

void install_fault_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::set_terminate(on_terminate);
    for (int signal_number : kFatalSignals) {
      struct sigaction action {};
      action.sa_handler = on_fatal_signal;
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_RESETHAND;
      ::sigaction(signal_number, &action, nullptr);
    }
  });
}

}  // namespace

void ledger_record_event(const fs::path& data_dir, std::string_view version) {
  create_data_dir(data_dir);
  const uint64_t now = base::now_unix_ms();
  records::RunState state = read_run_state(data_dir, ledger_files());
  if (!state.startup_version.empty()) records::count_abnormal_exit(state, state.startup_version, now);
  state.startup_version = std::string(version);
  write_run_state(data_dir, state, ledger_files());

  // The previous run's abnormal end counts for the isolation decision now;
  // the file counts it once, when start-up completes.
  records::RunState provisional = state;
  if (provisional.running) records::begin_run(provisional, version, now);
  provisional.running = false;
  std::lock_guard lock(ledger_mutex());
  replace_copy(std::move(provisional), data_dir);
}

records::ExitSnapshot ledger_open_at_start(const fs::path& data_dir, std::string_view version) {
  create_data_dir(data_dir);
  const uint64_t now = base::now_unix_ms();
  records::RunState state = read_run_state(data_dir, ledger_files());
  records::begin_run(state, version, now);
  write_run_state(data_dir, state, ledger_files());
  records::ExitSnapshot snapshot = records::exit_snapshot(state, version, now);
  {
    std::lock_guard lock(ledger_mutex());
    replace_copy(std::move(state), data_dir);
  }
  install_fault_handlers();
  return snapshot;
}

void ledger_clear_startup_marker() {
  if (std::uncaught_exceptions() > 0) return;
  std::lock_guard lock(ledger_mutex());
  std::optional<LedgerCopy>& copy = ledger_copy();
  if (!copy || copy->state.startup_version.empty()) return;
  copy->state.startup_version.clear();
  records::RunState on_disk = read_run_state(copy->data_dir, ledger_files());
  on_disk.startup_version.clear();
  write_run_state(copy->data_dir, on_disk, ledger_files());
}

void ledger_mark_clean_exit() {
  std::lock_guard lock(ledger_mutex());
  std::optional<LedgerCopy>& copy = ledger_copy();
  if (!copy) return;
  copy->state.running = false;
  copy->state.startup_version.clear();

  records::RunState merged = read_run_state(copy->data_dir, ledger_files());
  for (const auto& [version, count] : copy->state.abnormal_by_version)
    merged.abnormal_by_version[version] = std::max(merged.abnormal_by_version[version], count);
  for (const auto& [version, count] : copy->state.panics_by_version)
    merged.panics_by_version[version] = std::max(merged.panics_by_version[version], count);
  for (const auto& [version, times] : copy->state.abnormal_times_by_version) {
    std::vector<uint64_t>& kept = merged.abnormal_times_by_version[version];
    for (uint64_t t : times)
      if (std::find(kept.begin(), kept.end(), t) == kept.end()) kept.push_back(t);
    std::sort(kept.begin(), kept.end());
    if (kept.size() > records::kAbnormalTimesKept) kept.erase(kept.begin(), kept.end() - records::kAbnormalTimesKept);
  }
  if (copy->state.last_abnormal_unix_ms)
    merged.last_abnormal_unix_ms = std::max(merged.last_abnormal_unix_ms.value_or(0), *copy->state.last_abnormal_unix_ms);
  merged.running = copy->state.running;
  merged.startup_version = copy->state.startup_version;
  merged.version = copy->state.version;
  merged.started_unix_ms = copy->state.started_unix_ms;
  write_run_state(copy->data_dir, merged, ledger_files());
  replace_copy(std::move(merged), copy->data_dir);
}

std::optional<records::ExitSnapshot> ledger_snapshot() {
  std::lock_guard lock(ledger_mutex());
  const std::optional<LedgerCopy>& copy = ledger_copy();
  if (!copy) return std::nullopt;
  return records::exit_snapshot(copy->state, copy->state.version, base::now_unix_ms());
}

void ledger_record_panic() {
  if (recoverable_scope != 0) return;
  std::lock_guard lock(ledger_mutex());
  count_panic_locked();
}

void enter_thread_scope() { ++recoverable_scope; }

void leave_thread_scope() {
  if (recoverable_scope > 0) --recoverable_scope;
}

void reset_exit_ledger_for_testing() {
  std::lock_guard lock(ledger_mutex());
  ledger_copy().reset();
  models::clear_run_state_for_testing();
}

}  // namespace tq::daemon
