#include "sync_client/sync_round.h"

#include <algorithm>
#include <deque>
#include <future>
#include <vector>

#include "account/paged_walk.h"
#include "account/roster.h"
#include "state/sync_reports.h"
#include "sync_client/personal_stream.h"
#include "workers/worker_pool.h"

namespace tq::sync_client {

using account::AccountError;

namespace {

RoundOutcome skipped(std::string reason) { return RoundOutcome{RoundOutcome::Kind::kSkipped, std::move(reason), {}, {}}; }

RoundOutcome failed(std::string text) { return RoundOutcome{RoundOutcome::Kind::kFailed, std::move(text), {}, {}}; }

RoundOutcome failed(AccountError error) { return failed(error.display()); }

// A store step under the store lock, registered under the holder "sync".
template <typename Fn>
auto under_store_lock(engine::SharedStore& shared, Fn&& fn) {
  engine::HeldStoreGuard held = shared.blocking_write_as(engine::HolderKind::sync());
  return fn(held.store());
}

struct Stopped {};

class Round {
 public:
  Round(engine::SharedStore& shared, account::Account& account, const RoundSteps& steps,
        const std::atomic<bool>* stop)
      : shared_(shared), account_(account), steps_(steps), stop_(stop) {}

  // The personal stream: the position, then the turns, then one record of
  // the position their pushes moved, however they ended.
  Status<AccountError> personal(state::SyncReport& report) {
    if (!steps_.snapshot || !steps_.apply_pulled || !steps_.start_new_history || !steps_.collect_pending ||
        !steps_.collect_base || !steps_.record_pushed_head || !steps_.record_position) {
      return make_err(AccountError::message("the personal sync stream is not available in this daemon"));
    }
    Status<AccountError> ran = turns(report);
    if (!pushed_unsaved_) return ran;
    Status<AccountError> saved = under_store_lock(
        shared_, [&](engine::Store& store) { return steps_.record_position(account_, store, position_); });
    if (!ran.ok()) return ran;
    return saved;
  }

  const sync::SyncPosition& position() const { return position_; }
  int refused_appends() const { return refused_appends_; }

 private:
  Status<AccountError> turns(state::SyncReport& report) {
    TQ_ASSIGN_OR_RETURN(position_, under_store_lock(shared_, [&](engine::Store& store) {
                          workers_ = store.environment().workers;
                          return steps_.snapshot(account_, store);
                        }));
    for (int turn = 0; turn < kRoundTurns; ++turn) {
      TQ_TRY(pull_every_page(report));
      if (stopping()) return make_err(stop_error());
      TQ_TRY(take_or_collect(static_cast<size_t>(kRoundTurns - turn)));
      std::optional<sync::PendingUpload> pending;
      std::optional<SealedAhead> sealed;
      if (!ahead_.empty()) {
        pending = std::move(ahead_.front().pending);
        sealed = std::move(ahead_.front().sealed);
        ahead_.pop_front();
      }
      if (!pending) {
        TQ_ASSIGN_OR_RETURN(const bool base_due, sync_head_status(account_));
        if (!base_due) break;
        TQ_ASSIGN_OR_RETURN(pending, under_store_lock(shared_, [&](engine::Store& store) {
                              return steps_.collect_base(store);
                            }));
        if (!pending) break;
      }
      TQ_ASSIGN_OR_RETURN(const UploadOutcome uploaded,
                          upload_sync_batches(account_, position_, *pending, std::move(sealed), workers_,
                                              turn_roster()));
      if (uploaded.kind == UploadOutcome::Kind::kBaseTooLarge) break;
      if (uploaded.kind == UploadOutcome::Kind::kPushed) {
        pushed_unsaved_ = true;
        TQ_TRY(under_store_lock(shared_, [&](engine::Store& store) {
          return steps_.record_pushed_head(account_, store, position_, *pending, uploaded.head);
        }));
        report.pushed_entries += 1;
        report.pushed_ops += pending->ops.size();
      } else {
        // Another computer appended first: its entries come with the next
        // pull, and these batches are collected and sealed anew after it.
        ++refused_appends_;
        drop_ahead();
      }
      if (stopping()) return make_err(stop_error());
    }
    return {};
  }

  // A batch collected ahead of its turn, sealed when it could be.
  struct Ahead {
    sync::PendingUpload pending;
    std::optional<SealedAhead> sealed;
  };

  // The turn's batch: the next one collected ahead while nothing a pull
  // applied and no partition's scope changed since they were collected;
  // otherwise collected now, with up to one batch for each thread of the
  // store's pool after it (no more than the turns left), all sealed side by
  // side. While a window's batches go out one by one, the next window is
  // collected and sealed beside them (next_). A batch collected ahead
  // stands for the journal as it was then: later lines follow in later
  // batches, and nothing is acknowledged before its push.
  Status<AccountError> take_or_collect(size_t turns_left) {
    if (ahead_.empty() && next_.valid()) ahead_ = next_.get();
    if (!ahead_.empty() && steps_.stream_scope) {
      const state::SyncScope now =
          under_store_lock(shared_, [&](engine::Store& store) { return steps_.stream_scope(store); });
      if (now != ahead_scope_) drop_ahead();
    }
    if (!ahead_.empty()) {
      start_next_window(turns_left);
      return {};
    }
    TQ_ASSIGN_OR_RETURN(std::optional<sync::PendingUpload> first, under_store_lock(shared_, [&](engine::Store& store) {
                          if (steps_.stream_scope) ahead_scope_ = steps_.stream_scope(store);
                          return steps_.collect_pending(store, 0);
                        }));
    if (!first) return {};
    ahead_.push_back(Ahead{std::move(*first), std::nullopt});
    if (!steps_.stream_scope) return {};
    const size_t window = std::min(turns_left, workers_->parallelism());
    if (ahead_.back().pending.more) collect_after(ahead_, ahead_.back().pending.upto, window - 1, ahead_scope_);
    if (ahead_.size() < 2) return {};
    const std::optional<SealingKey> key = sealing_key(account_, turn_roster());
    if (key) seal_window(ahead_, *key);
    start_next_window(turns_left, key);
    return {};
  }

  // Up to `count` batches after `after`, collected while the scope is the
  // one given and appended to the window. A batch that cannot be collected
  // ahead is left to its own turn, which reports what stopped it.
  void collect_after(std::deque<Ahead>& window, uint64_t after, size_t count, const state::SyncScope& scope) {
    for (size_t n = 0; n < count; ++n) {
      auto next = under_store_lock(shared_, [&](engine::Store& store) {
        return steps_.stream_scope(store) == scope ? steps_.collect_pending(store, after)
                                                   : std::optional<sync::PendingUpload>();
      });
      if (!next.ok() || !*next) return;
      after = (*next)->upto;
      const bool more = (*next)->more;
      window.push_back(Ahead{std::move(**next), std::nullopt});
      if (!more) return;
    }
  }

  void seal_window(std::deque<Ahead>& window, const SealingKey& key) {
    std::vector<const sync::PendingUpload*> batches;
    for (const Ahead& batch : window) batches.push_back(&batch.pending);
    std::vector<std::optional<SealedAhead>> sealed = seal_ahead(key, batches, *workers_);
    for (size_t i = 0; i < sealed.size(); ++i) window[i].sealed = std::move(sealed[i]);
  }

  // The window after the one in ahead_, collected and sealed on a thread
  // of its own while ahead_'s batches are uploaded. It touches the store
  // only under its lock and no account state; the key is taken here, on
  // the round's thread. Its batches are used only once ahead_ is all
  // pushed, and dropped with ahead_.
  void start_next_window(size_t turns_left, std::optional<SealingKey> key = std::nullopt) {
    if (next_.valid() || ahead_.empty() || !steps_.stream_scope || !ahead_.back().pending.more) return;
    if (turns_left <= ahead_.size()) return;
    const size_t count = std::min(turns_left - ahead_.size(), workers_->parallelism());
    if (!key) key = sealing_key(account_, turn_roster());
    next_ = std::async(std::launch::async, [this, after = ahead_.back().pending.upto, count,
                                            scope = ahead_scope_, key = std::move(key)] {
      std::deque<Ahead> window;
      collect_after(window, after, count, scope);
      if (key && !window.empty()) seal_window(window, *key);
      return window;
    });
  }

  // Batches collected ahead that no longer stand for the journal, and the
  // window after them.
  void drop_ahead() {
    ahead_.clear();
    if (next_.valid()) next_.get();
  }

  Status<AccountError> pull_every_page(state::SyncReport& report) {
    account::PagedWalk walk("the sync history");
    for (;;) {
      if (stopping()) return make_err(stop_error());
      roster_.reset();
      TQ_ASSIGN_OR_RETURN(PullOutcome pulled, pull_sync_entries(account_, position_, *workers_));
      roster_ = std::move(pulled.roster);
      if (pulled.new_history) {
        drop_ahead();
        TQ_TRY(under_store_lock(shared_, [&](engine::Store& store) {
          return steps_.start_new_history(account_, store, position_);
        }));
        continue;
      }
      TQ_ASSIGN_OR_RETURN(const uint64_t applied, steps_.apply_pulled(account_, shared_, position_, pulled.pulled));
      // What they applied may change what batches collected before hold.
      if (!pulled.pulled.entries.empty()) drop_ahead();
      report.pulled_entries += pulled.pulled.entries.size();
      report.applied_ops += applied;
      if (pulled.pulled.entries.empty() || !pulled.pulled.more) return {};
      TQ_TRY(walk.go_on(pulled.pulled.entries.size(), std::to_string(position_.seq)));
    }
  }

  // The roster the turn's last pull verified, which the turn's sealing and
  // upload use rather than fetching and verifying it again.
  const account::Roster* turn_roster() const { return roster_ ? &*roster_ : nullptr; }

  bool stopping() const { return stop_ && stop_->load(); }
  static AccountError stop_error() { return AccountError::message("the daemon is stopping"); }

  engine::SharedStore& shared_;
  account::Account& account_;
  const RoundSteps& steps_;
  const std::atomic<bool>* stop_;
  sync::SyncPosition position_;
  // The store's pool, which a reopen keeps; taken with the position.
  workers::WorkerPool* workers_ = nullptr;
  std::optional<account::Roster> roster_;
  std::deque<Ahead> ahead_;
  state::SyncScope ahead_scope_;
  bool pushed_unsaved_ = false;
  int refused_appends_ = 0;
  // Last, so that it is waited for before anything it uses goes.
  std::future<std::deque<Ahead>> next_;
};

}  // namespace

RoundOutcome run_sync_round(engine::SharedStore& shared, const std::filesystem::path& account_folder,
                            const RoundSteps& steps, const std::atomic<bool>* stop) {
  auto loaded = account::Account::load_signed_in(account_folder);
  if (!loaded.ok()) return failed(loaded.error());
  if (!loaded.value()) return skipped("not signed in");
  account::Account& account = **loaded;
  // Recorded once the signed roster showed another computer's removal of
  // this one: its words, not those of a computer still to be let in.
  if (account.state.device_state == "revoked") return skipped(account::kRemovedComputerMessage);
  if (account.state.device_state != "active" || account.state.vault_key_version == 0) {
    return skipped(state::kNotActiveSkipReason);
  }

  std::optional<state::TeamReport> team;
  if (steps.team) {
    auto pass = steps.team(account, shared);
    state::TeamReport report;
    if (pass.ok()) {
      report = std::move(pass).value();
    } else {
      report.errors.push_back(pass.error().display());
    }
    if (report.orgs != 0 || !report.errors.empty()) team = std::move(report);
  }

  state::SyncReport report;
  Round round(shared, account, steps, stop);
  if (auto personal = round.personal(report); !personal.ok()) return failed(std::move(personal).error());
  report.head_seq = round.position().seq;

  auto keys = steps.keys ? steps.keys(account, account_folder)
                         : Result<nlohmann::ordered_json, std::string>(make_err(std::string("key sync is not available")));
  if (keys.ok()) {
    report.keys = std::move(keys).value();
  } else {
    report.keys_error = keys.error();
  }
  const bool refused_unanswered =
      round.refused_appends() > 0 && report.pushed_entries == 0 && report.pulled_entries == 0;
  return RoundOutcome{RoundOutcome::Kind::kCompleted, {}, std::move(report), std::move(team), refused_unanswered};
}

}  // namespace tq::sync_client
