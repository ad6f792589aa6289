/*
 * Runs the sync rounds on one background thread and passes status, wakes and requests between that
 * thread and its callers. SyncControl is the meeting point, with separate mutexes for the status,
 * for the wake flag and round count, and for the request queue; none is held while another is
 * taken. ThreadBody loops over wait, queued requests, round and publish, and the outcome it
 * publishes sets the length of the next wait. SyncThread owns the thread object, while the loop's
 * data sits behind shared pointers, so a loop that outlasts the stop bound keeps what it uses.
 */
#include "sync_client/sync_thread.h"

#include <system_error>

#include "account/account.h"
#include "account/keystore.h"
#include "base/settings.h"
#include "base/time.h"
#include "platform/thread_name.h"
#include "sync_client/sync_round.h"

namespace tq::sync_client {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kStopping = "the daemon is stopping";

// A conflict promises the other writer's entries at the next pull; after
// this many rounds in a row without them the status says so.
constexpr int kRefusedRoundsToTell = 3;

std::string refused_uploads_warning(int rounds) {
  return "The account service refused every upload from this computer as a conflict for " + std::to_string(rounds) +
         " rounds in a row, yet sent nothing newer to pull. The changes made here are still waiting to upload.";
}

Json state_only(const char* state) {
  Json out = Json::object();
  out["state"] = state;
  return out;
}

}  // namespace

bool sync_switched_off(const std::optional<std::string>& value) {
  if (!value || value->size() != 3) return false;
  const std::string& v = *value;
  // Setting bit 0x20 turns an ASCII capital into its small letter: 'O' (0x4F) becomes 0x6F, 'o'.
  // With the length check this takes "off", "OFF" and "oFf" but not "off " with a trailing space.
  // An unset variable leaves sync on.
  return (v[0] | 0x20) == 'o' && (v[1] | 0x20) == 'f' && (v[2] | 0x20) == 'f';
}

SyncControl::SyncControl() : status_(state_only("starting")) {}

Json SyncControl::status() const {
  Json status;
  std::function<void(Json&)> refresh;
  {
    // Status and callback are copied out and the mutex is released before the callback runs,
    // because the callback may lock the store and publish() should not wait behind that. The
    // refresh changes the caller's copy alone, not the published status.
    std::lock_guard lock(status_mutex_);
    status = status_;
    refresh = refresh_local_;
  }
  if (refresh && status.is_object() && status.contains("local") && status["local"].is_object())
    refresh(status["local"]);
  return status;
}

void SyncControl::publish(Json status) {
  std::lock_guard lock(status_mutex_);
  status_ = std::move(status);
}

void SyncControl::refresh_local_with(std::function<void(Json&)> refresh) {
  std::lock_guard lock(status_mutex_);
  refresh_local_ = std::move(refresh);
}

// While round 4 runs the count is 4, so a wake returns 5; the flag stays set and the wait after
// round 4 ends at once. A wake during the wait before round 5 also finds the count at 4 and
// returns 5.
uint64_t SyncControl::wake() {
  uint64_t answering = 0;
  {
    std::lock_guard lock(wake_mutex_);
    wake_ = true;
    answering = rounds_begun_ + 1;
  }
  woken_.notify_all();
  return answering;
}

void SyncControl::request(SyncRequest request) {
  {
    // Queued before the wake, so the turn that the wake starts finds it. In the other order the
    // thread could take an empty queue and leave the request lying until a later turn.
    std::lock_guard lock(requests_mutex_);
    requests_.push_back(std::move(request));
  }
  wake();
}

void SyncControl::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(wake_mutex_);
  // The predicate catches a wake or stop that came before the wait began, and ignores spurious
  // wake-ups. Clearing the flag and counting the round under the same lock puts each wake clearly
  // before this round or after it.
  woken_.wait_for(lock, limit, [&] { return wake_ || stop_.load(); });
  wake_ = false;
  ++rounds_begun_;
}

uint64_t SyncControl::rounds_begun() const {
  std::lock_guard lock(wake_mutex_);
  return rounds_begun_;
}

std::vector<SyncRequest> SyncControl::take_requests() {
  std::lock_guard lock(requests_mutex_);
  std::vector<SyncRequest> out;
  // The swap empties the queue under the lock, and the requests are then answered without it, so
  // callers can queue more during a long restore.
  out.swap(requests_);
  return out;
}

void SyncControl::ask_stop() {
  {
    std::lock_guard lock(wake_mutex_);
    // The flag is atomic, yet it is set under the wake mutex: otherwise it could change between
    // the check in wait() and its sleep, the notification would be lost, and the thread would
    // sleep out its full limit.
    stop_.store(true);
  }
  woken_.notify_all();
}

// Held by both SyncThread and the running thread, so it lives until the later of the two lets go.
// std::thread has no join with a time limit, so the ended flag and its condition variable provide
// the bounded wait.
struct SyncThread::Shared {
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;
};

namespace {

class ThreadBody {
 public:
  ThreadBody(std::shared_ptr<SyncControl> control, std::shared_ptr<engine::SharedStore> store,
             std::filesystem::path folder, SyncThread::LogLine log, RoundSteps steps, SyncWaits waits)
      : control_(std::move(control)),
        store_(std::move(store)),
        folder_(std::move(folder)),
        log_(std::move(log)),
        steps_(std::move(steps)),
        waits_(waits) {}

  void run() {
    std::chrono::milliseconds next = waits_.first;
    while (!control_->stopping()) {
      control_->wait(next);
      if (control_->stopping()) break;
      // Requests are answered on this same thread, so they never overlap a round, and the round
      // that follows starts from what they changed.
      for (SyncRequest& request : control_->take_requests()) answer(request);
      if (control_->stopping()) break;
      const RoundOutcome outcome = run_sync_round(*store_, folder_, steps_, &control_->stop_flag());
      // A stop makes the round return as failed. Leaving here keeps that from being logged and
      // published as a sync error.
      if (control_->stopping()) break;
      next = publish(outcome);
    }
    // Requests still queued when the loop ends get an error reply, so their callers are not left
    // waiting.
    for (SyncRequest& request : control_->take_requests()) {
      if (request.reply) request.reply(make_err(std::string(kStopping)));
    }
  }

 private:
  // Publishes a round's status with the round's number, which tells a
  // caller who woke the thread whether this is the round it asked for.
  void tell(Json status) {
    status["round"] = control_->rounds_begun();
    control_->publish(std::move(status));
  }

  std::chrono::milliseconds publish(const RoundOutcome& outcome) {
    // A skipped or failed round without the flag also sets the count back to zero, so the warning
    // needs refused rounds with nothing in between.
    refused_rounds_ = outcome.appends_refused_unanswered ? refused_rounds_ + 1 : 0;
    switch (outcome.kind) {
      case RoundOutcome::Kind::kSkipped: {
        Json status = state_only("idle");
        status["reason"] = outcome.text;
        tell(std::move(status));
        return waits_.after_skipped;
      }
      case RoundOutcome::Kind::kFailed: {
        log_("sync: " + outcome.text);
        account::clear_credential_caches();
        Json status = state_only("error");
        status["message"] = outcome.text;
        tell(std::move(status));
        return waits_.after_failed;
      }
      case RoundOutcome::Kind::kCompleted:
        break;
    }
    Json drill = nullptr;
    if (outcome.report.head_seq > 0 && (!last_drill_ || Clock::now() - *last_drill_ > waits_.drill_every)) {
      // The time is taken before the drill runs, so a drill that fails is not repeated after each
      // round but waits out drill_every like any other. With the default of 21600 s and rounds 60
      // s apart, most completed rounds publish a null drill.
      last_drill_ = Clock::now();
      drill = run_drill();
    }
    Json local = nullptr;
    if (steps_.store_status) {
      // The store stays locked for this one call; the guard is gone before the status is
      // published.
      engine::HeldStoreGuard held = store_->blocking_write_as(engine::HolderKind::sync());
      local = steps_.store_status(held.store());
    }
    Json status = state_only("ok");
    status["local"] = std::move(local);
    status["last_sync_unix"] = base::now_unix_ms() / 1000;
    status["report"] = outcome.report.serialize();
    status["team"] = outcome.team ? outcome.team->serialize() : Json(nullptr);
    status["drill"] = std::move(drill);
    if (refused_rounds_ >= kRefusedRoundsToTell) {
      const std::string warning = refused_uploads_warning(refused_rounds_);
      // The log gets the warning once, at the third refused round in a row, while the status
      // carries it for as long as the run lasts.
      if (refused_rounds_ == kRefusedRoundsToTell) log_("sync: " + warning);
      status["warning"] = warning;
    }
    tell(std::move(status));
    return waits_.after_completed;
  }

  Json run_drill() {
    Json out = Json::object();
    auto loaded = account::Account::load_signed_in(folder_);
    if (!loaded.ok()) {
      out["ran"] = true;
      out["error"] = loaded.error();
      return out;
    }
    // Stays empty when nobody is signed in or no drill step is set, which is reported as not run.
    // A drill that did run gives either its live count or its error.
    std::optional<Result<uint64_t, std::string>> drilled;
    if (loaded.value() && steps_.drill) drilled = steps_.drill(**loaded, *store_);
    if (!drilled) {
      out["ran"] = false;
      return out;
    }
    out["ran"] = true;
    if (drilled->ok()) {
      out["live_count"] = drilled->value();
    } else {
      log_("backup drill: " + drilled->error());
      out["error"] = drilled->error();
    }
    return out;
  }

  void answer(SyncRequest& request) {
    if (!request.reply) return;
    request.reply(handle(request));
  }

  // Why a share whose team pass reached no shared partition shared
  // nothing: the log holds the partition, but the account service does not
  // list it for this computer, so nothing goes up and, two rounds on, the
  // partition stops being shared here.
  static std::string nothing_shared(const SyncRequest& request, const state::TeamReport& team) {
    std::string why = "Nothing was shared: " + request.partition_name +
                      " is in the organization's log, but the account service lists no shared partition of it "
                      "that this computer can sync";
    if (team.orgs == 0) why += " (it lists no active organization of this account)";
    // Appends the team pass's errors after one colon: "a" and "b" become ": a; b".
    for (size_t i = 0; i < team.errors.size(); ++i) why += (i == 0 ? ": " : "; ") + team.errors[i];
    return why + ". Try again later; if it keeps failing, check the organization on the account website.";
  }

  Result<Json, std::string> handle(const SyncRequest& request) {
    auto loaded = account::Account::load_signed_in(folder_);
    if (!loaded.ok()) return make_err(loaded.error());
    if (!loaded.value()) return make_err(std::string("This computer is not signed in."));
    account::Account& account = **loaded;
    switch (request.kind) {
      case SyncRequest::Kind::kRestore:
        if (!steps_.restore) return make_err(std::string("snapshot restore is not available in this daemon"));
        return steps_.restore(account, *store_, request.snapshot_id, request.dir);
      case SyncRequest::Kind::kExport:
        if (!steps_.export_snapshot) return make_err(std::string("encrypted export is not available in this daemon"));
        return steps_.export_snapshot(account, *store_, request.dir);
      case SyncRequest::Kind::kShare: {
        if (!steps_.share) return make_err(std::string("sharing partitions is not available in this daemon"));
        TQ_TRY(steps_.share(account, *store_, request.org, request.partition, request.partition_name));
        state::TeamReport team;
        // The team pass runs straight after the share so the caller learns whether a shared
        // partition was really reached. Zero partitions is answered as an error even though the
        // share step itself succeeded. Without a team step the reply carries an empty report.
        if (steps_.team) {
          auto pass = steps_.team(account, *store_);
          if (!pass.ok()) return make_err(pass.error().display());
          team = std::move(pass).value();
          if (team.partitions == 0) return make_err(nothing_shared(request, team));
        }
        Json out = Json::object();
        out["org"] = request.org;
        out["partition"] = request.partition;
        out["team"] = team.serialize();
        return out;
      }
    }
    return make_err(std::string("unknown request"));
  }

  std::shared_ptr<SyncControl> control_;
  std::shared_ptr<engine::SharedStore> store_;
  std::filesystem::path folder_;
  SyncThread::LogLine log_;
  RoundSteps steps_;
  SyncWaits waits_;
  std::optional<Clock::time_point> last_drill_;
  // Completed rounds in a row whose appends were all refused as conflicts
  // while no pull brought anything.
  int refused_rounds_ = 0;
};

}  // namespace

Result<std::unique_ptr<SyncThread>, std::string> SyncThread::spawn(std::shared_ptr<engine::SharedStore> store,
                                                                   std::filesystem::path account_folder, LogLine log,
                                                                   RoundSteps steps, SyncWaits waits) {
  std::unique_ptr<SyncThread> thread(new SyncThread());
  thread->control_ = std::make_shared<SyncControl>();
  thread->shared_ = std::make_shared<Shared>();
  if (sync_switched_off(base::env_bytes_now("TAVELQUORN_SYNC"))) {
    Json off = state_only("off");
    off["reason"] = "TAVELQUORN_SYNC=off";
    thread->control_->publish(std::move(off));
    return thread;
  }
  std::error_code ignored;
  // Done before the thread starts, so it cannot remove files from under a running drill. A failure
  // to remove is ignored.
  std::filesystem::remove_all(account_folder / "drill", ignored);
  if (steps.reseed_owed) {
    // Read without waiting: a status is asked for on the daemon's runtime
    // threads. A store busy right now leaves what the last round saw.
    std::weak_ptr<engine::SharedStore> weak = store;
    // The weak pointer keeps this callback from holding the store alive after its owners release
    // it. reseed_owed is copied here because the steps are moved into the thread body below.
    thread->control_->refresh_local_with([weak, owed = steps.reseed_owed](Json& local) {
      const std::shared_ptr<engine::SharedStore> shared = weak.lock();
      if (!shared) return;
      if (engine::StoreWriteGuard guard = shared->try_lock_store()) local["needs_reseed"] = owed(guard.store());
    });
  }
  auto body = std::make_shared<ThreadBody>(thread->control_, std::move(store), std::move(account_folder),
                                           std::move(log), std::move(steps), waits);
  try {
    // The lambda shares ownership of the body and the ended flag, which lets both outlive the
    // SyncThread if it gives up waiting and detaches.
    thread->thread_ = std::thread([body, shared = thread->shared_] {
      (void)platform::set_current_thread_name("tavelquorn-sync");
      body->run();
      std::lock_guard lock(shared->mutex);
      shared->ended = true;
      shared->ended_cv.notify_all();
    });
  } catch (const std::system_error& e) {
    return make_err(std::string("spawn sync thread: ") + e.what());
  }
  return thread;
}

// With sync switched off there is no thread, and this returns true at once. Joining and detaching
// both leave the thread not joinable, so the destructor does not wait a second time.
bool SyncThread::stop_and_join(std::chrono::milliseconds bound) {
  control_->ask_stop();
  if (!thread_.joinable()) return true;
  std::unique_lock lock(shared_->mutex);
  const bool ended = shared_->ended_cv.wait_for(lock, bound, [&] { return shared_->ended; });
  lock.unlock();
  if (ended) {
    thread_.join();
  } else {
    thread_.detach();
  }
  return ended;
}

SyncThread::~SyncThread() {
  if (thread_.joinable()) stop_and_join(std::chrono::seconds(5));
}

}  // namespace tq::sync_client
