/*
 * Runs watch passes one after another on the calling thread until the inbox reports a disconnect.
 * Each round waits for a change, an error or a due time, gathers a burst of messages, chooses
 * between a full walk and a targeted pass, and runs it. The pass's report then sets the flags and
 * the gap that decide how the next round waits, or whether it waits at all. Health and the watch
 * set are shared with others, so they are reached through update and a lock.
 */
#include "watcher/watch_loop.h"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "base/settings.h"
#include "daemon/exit_ledger.h"

namespace tq::watcher {
namespace {

using Clock = WatchInbox::Clock;
using std::chrono::seconds;

// Drops the fraction and turns a negative duration into 0: 1.9 s gives 1.
uint64_t whole_seconds(Clock::duration d) {
  return static_cast<uint64_t>(std::max<int64_t>(0, std::chrono::duration_cast<seconds>(d).count()));
}

class Loop {
 public:
  Loop(LoopInputs& in, const LoopSettings& settings)
      : in_(in), s_(settings), watchdog_(settings.pacing.long_wait), last_full_walk_(in.inbox.now()) {}

  void run() {
    start();
    while (iterate()) {
    }
  }

 private:
  void start() {
    const fs::path registry = in_.store_dir / "connectors.json";
    if (in_.file_watcher) {
      const Clock::time_point began = Clock::now();
      auto watched = in_.file_watcher->watch(in_.store_dir, false);
      in_.log.trace("connector watch trace: registry dir watch call returned elapsed_ms=" +
                    std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count()) +
                    " ok=" + (watched.ok() ? "true" : "false"));
      // A failed watch is only logged; the loop still runs its passes.
      if (!watched.ok()) {
        in_.log.line("failed to watch " + registry.string() +
                     " for registry changes; new connectors won't be picked up without a restart: " + watched.error());
      }
    }
    if (s_.full_walk_only)
      in_.log.line("connector watch: TAVELQUORN_WATCH_FULL_WALK_ONLY=1, every pass walks and hashes everything");
  }

  // A watcher error: logged, and when the native watcher turned into the
  // polling one, the health record says so.
  void note_error(const std::string& text) {
    in_.log.line("connector watch: filesystem watcher reported an error: " + text);
    if (!in_.file_watcher || in_.file_watcher->mode() != FileWatcher::Mode::kPolling) return;
    // Carries the decision out of the update, so the switch is logged and counted only on the
    // round that finds the mode still native.
    bool switched = false;
    in_.health->update([&](WatcherHealth& health) {
      if (health.mode != "native") return;
      health.mode = "polling";
      health.watch_errors += 1;
      switched = true;
    });
    if (switched) in_.log.line("connector watch: change notifications stopped working; walking by polling from now on");
  }

  void note_event() {
    const uint64_t now = in_.inbox.unix_ms();
    in_.health->update([&](WatcherHealth& health) { health.last_event_unix_ms = now; });
  }

  // Takes one received message into the burst; false when it was not a
  // message.
  bool take(const Received& received) {
    if (received.kind != Received::Kind::kMessage) return false;
    if (received.message.kind == WatchMessage::Kind::kError) {
      note_error(received.message.error);
      // After an error the paths received may be incomplete, so only a full walk can be relied on.
      full_ = true;
      return true;
    }
    note_event();
    if (received.message.paths.empty()) full_ = true;
    pending_.insert(received.message.paths.begin(), received.message.paths.end());
    return true;
  }

  static const char* kind_name(const Received& received) {
    switch (received.kind) {
      case Received::Kind::kMessage: return received.message.kind == WatchMessage::Kind::kError ? "error" : "change";
      case Received::Kind::kTimeout: return "periodic";
      case Received::Kind::kDisconnected: return "disconnected";
    }
    return "periodic";
  }

  // Runs one round: wait, burst, pass. Returns false only when a wait or drain finds the channel
  // disconnected; a disconnect in the middle of a burst merely ends the burst, and its pass still
  // runs.
  bool iterate() {
    // While some connector is unwatched, periodic walks are what finds its changes, so the gap may
    // not exceed the doubling limit.
    const seconds ceiling =
        unwatched_ && s_.full_walk_ceiling > s_.doubling_limit ? s_.doubling_limit : s_.full_walk_ceiling;
    const bool capped = s_.full_walk_only || watchdog_ >= ceiling;
    const seconds effective = capped ? ceiling : watchdog_;
    const uint64_t gap = whole_seconds(watchdog_);
    in_.health->update([&](WatcherHealth& health) { health.watchdog_gap_secs = gap; });

    std::string trigger = first_ ? "initial" : registry_flag_ ? "registry_recheck" : budget_flag_ ? "budget_resume" : "wake";
    full_ = false;
    pending_.clear();
    uint64_t coalesced = 0;
    Clock::duration waited{0};

    // A pass that ran out of budget is resumed after a short pause. Messages queued meanwhile are
    // noted but their paths dropped, since the resumed pass is a full one; draining here also lets
    // a stop end the loop between resumed passes.
    if (budget_flag_ && !registry_flag_) {
      in_.inbox.pause(s_.pacing.short_wait);
      for (;;) {
        const Received received = in_.inbox.try_receive();
        if (received.kind == Received::Kind::kDisconnected) return false;
        if (received.kind != Received::Kind::kMessage) break;
        if (received.message.kind == WatchMessage::Kind::kError) {
          note_error(received.message.error);
        } else {
          note_event();
        }
      }
    }

    if (first_ || registry_flag_ || budget_flag_) {
      full_ = true;
    } else {
      const Clock::time_point now = in_.inbox.now();
      const Clock::duration since = now - last_full_walk_;
      // The wait runs from the last full walk, not the last pass, so steady targeted passes can't
      // put off the periodic walk. With a gap of 60 s and a walk 45 s ago it waits 15 s; after 70
      // s it doesn't wait.
      Clock::duration timeout = since >= effective ? Clock::duration(0) : effective - since;
      bool reindex_wake = false;
      if (backlog_ && s_.pacing.files_per_pass != 0 && s_.pacing.reindex_interval < timeout) {
        timeout = s_.pacing.reindex_interval;
        // Kept apart from "periodic" so that a wake for the backlog never changes the watchdog
        // gap.
        reindex_wake = true;
      }
      const Received received = in_.inbox.receive(now + timeout);
      in_.log.trace(std::string("connector watch trace: woke from receive message=") + kind_name(received));
      if (received.kind == Received::Kind::kDisconnected) return false;
      if (received.kind == Received::Kind::kTimeout) {
        trigger = reindex_wake ? "reindex" : "periodic";
        full_ = true;
      } else {
        take(received);
        coalesced = 1;
        const Clock::time_point burst_start = in_.inbox.now();
        // The burst ends after a quiet gap or when the batch window is used up, whichever is
        // first. With a 2 s window and a 0.5 s gap, messages at 0, 0.4 and 0.8 s join and the
        // burst closes at 1.3 s; a constant stream is cut at 2 s.
        for (;;) {
          const Clock::duration left = burst_start + s_.batch_window - in_.inbox.now();
          if (left <= Clock::duration(0)) break;
          const Received next = in_.inbox.receive(in_.inbox.now() + std::min<Clock::duration>(left, s_.quiet_gap));
          if (!take(next)) break;
          ++coalesced;
        }
        waited = in_.inbox.now() - burst_start;
      }
    }

    // The path check comes after the cheap flags, so its lstat calls are skipped when a full walk
    // is already certain.
    const bool full_walk = full_ || s_.full_walk_only || !targeted_scope_fits(pending_, s_.max_targeted_paths) ||
                           in_.inbox.now() - last_full_walk_ >= effective;
    const WatchScope scope = full_walk ? WatchScope::full(s_.full_walk_only) : WatchScope::targeted(pending_);
    run_pass(scope, trigger, coalesced, waited, capped);
    first_ = false;
    return true;
  }

  void run_pass(const WatchScope& scope, const std::string& trigger, uint64_t coalesced, Clock::duration waited,
                bool capped) {
    PassBudget budget(s_.pacing.pass_budget, s_.pacing.files_per_pass, rotation_, [this] { return in_.inbox.now(); });
    const Clock::time_point started = in_.inbox.now();
    std::optional<WatchPassReport> report;
    daemon::enter_thread_scope();
    // An exception leaves the report empty, which is how the failure is recognised below, and the
    // thread scope is still left.
    try {
      report = in_.run_pass(scope, budget);
    } catch (...) {
    }
    daemon::leave_thread_scope();
    const Clock::duration elapsed = in_.inbox.now() - started;

    // Counted even when the pass failed, so a failing walk waits out the gap before the next
    // periodic one.
    if (!scope.is_targeted()) {
      last_full_walk_ = in_.inbox.now();
      const uint64_t now_ms = in_.inbox.unix_ms();
      in_.health->update([&](WatcherHealth& health) { health.last_full_walk_unix_ms = now_ms; });
    }
    if (!report) {
      in_.log.line("connector watch: a watch pass panicked; recovered, will retry on the next wake-up");
      in_.log.trace("connector watch trace: pass complete trigger=" + trigger + " panicked=true sources_synced=0");
      // Either flag left set would make the next round skip its normal wait and rerun a failing
      // pass.
      registry_flag_ = false;
      budget_flag_ = false;
      return;
    }

    // Must come before backlog_ is overwritten: the gap is judged by the backlog the previous pass
    // left, whose reindexing explains changes without a missed notification.
    if (trigger == "periodic" && !s_.full_walk_only) adapt_watchdog(*report, capped);

    const std::vector<std::string> unwatched = report->unwatched;
    in_.health->update([&](WatcherHealth& health) {
      // The error count grows with each pass for every connector still unwatched, while the list
      // is replaced.
      health.watch_errors += unwatched.size();
      health.unwatched_connectors = unwatched;
    });
    unwatched_ = !unwatched.empty();
    backlog_ = report->reindex_backlog != 0;
    registry_flag_ = report->registry_changed;
    budget_flag_ = report->budget_exhausted;
    if (budget_flag_) ++rotation_;

    if (in_.log.tracing()) {
      ingest::PassTrace trace;
      trace.trigger = trigger;
      trace.coalesced = coalesced;
      trace.waited = std::chrono::duration_cast<std::chrono::nanoseconds>(waited);
      trace.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
      trace.watch_rebuild = report->watch_rebuild;
      trace.registry_loaded = report->registry_loaded;
      trace.scope = report->scope;
      trace.connectors = report->rows;
      {
        // Held only for the copy; sorting and logging happen after the lock is released.
        std::shared_lock lock(in_.watch_set.mutex);
        trace.relevance_roots.assign(in_.watch_set.roots.begin(), in_.watch_set.roots.end());
      }
      std::sort(trace.relevance_roots.begin(), trace.relevance_roots.end());
      in_.log.line(ingest::watch_pass_trace_line(trace));
    }
  }

  // A periodic walk that found changes no notification announced brings
  // the gap back to the base; a quiet one lets it grow.
  void adapt_watchdog(const WatchPassReport& report, bool capped) {
    uint64_t changes = 0;
    for (const ConnectorPassOutcome& row : report.rows) changes += row.synced + row.deleted;
    if (changes > 0 && !backlog_) {
      in_.health->update([](WatcherHealth& health) { health.silent_misses += 1; });
      in_.log.line("connector watch: a rescan found " + std::to_string(changes) +
                   " change(s) no filesystem event announced; polling every " +
                   std::to_string(whole_seconds(s_.pacing.long_wait)) + "s until quiet");
      watchdog_ = s_.pacing.long_wait;
      return;
    }
    if (capped) return;
    // Doubles up to the limit, then jumps to the ceiling. With a 30 s base and a 240 s limit the
    // gap goes 30, 60, 120, 240, then the full ceiling.
    watchdog_ = watchdog_ < s_.doubling_limit ? std::min(watchdog_ * 2, s_.doubling_limit) : s_.full_walk_ceiling;
  }

  LoopInputs& in_;
  const LoopSettings& s_;
  seconds watchdog_;
  Clock::time_point last_full_walk_;
  bool unwatched_ = false;
  bool backlog_ = false;
  bool registry_flag_ = false;
  bool budget_flag_ = false;
  // Advances after each pass that ran out of budget, so the next PassBudget gets a new number.
  uint64_t rotation_ = 0;
  bool first_ = true;
  bool full_ = false;
  std::set<fs::path> pending_;
};

}  // namespace

// Only the exact text "1" turns it on; unset or "true" does not.
bool full_walk_only_from_env() { return base::env_text_now("TAVELQUORN_WATCH_FULL_WALK_ONLY") == std::optional<std::string>("1"); }

// A set of exactly the maximum size still fits, but any directory rules it out. A path that no
// longer exists passes, so deletions can be handled by a targeted pass, and lstat keeps a link to
// a directory from counting as one.
bool targeted_scope_fits(const std::set<fs::path>& paths, size_t max_targeted_paths) {
  if (paths.size() > max_targeted_paths) return false;
  for (const fs::path& path : paths) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
  }
  return true;
}

// Blocks until the channel disconnects; the loop keeps references, so both arguments must outlive
// the call.
void watch_loop(LoopInputs& inputs, const LoopSettings& settings) { Loop(inputs, settings).run(); }

}  // namespace tq::watcher
