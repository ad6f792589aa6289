#include "sync_client/sync_round.h"

#include "account/paged_walk.h"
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

  // The personal stream: the position, then the turns.
  Status<AccountError> personal(state::SyncReport& report) {
    if (!steps_.snapshot || !steps_.apply_pulled || !steps_.start_new_history || !steps_.collect_pending ||
        !steps_.collect_base || !steps_.record_pushed_head) {
      return make_err(AccountError::message("the personal sync stream is not available in this daemon"));
    }
    TQ_ASSIGN_OR_RETURN(position_, under_store_lock(shared_, [&](engine::Store& store) {
                          workers_ = store.environment().workers;
                          return steps_.snapshot(account_, store);
                        }));
    for (int turn = 0; turn < kRoundTurns; ++turn) {
      TQ_TRY(pull_every_page(report));
      if (stopping()) return make_err(stop_error());
      TQ_ASSIGN_OR_RETURN(std::optional<sync::PendingUpload> pending, under_store_lock(shared_, [&](engine::Store& store) {
                            return steps_.collect_pending(store, 0);
                          }));
      if (!pending) {
        TQ_ASSIGN_OR_RETURN(const bool base_due, sync_head_status(account_));
        if (!base_due) break;
        TQ_ASSIGN_OR_RETURN(pending, under_store_lock(shared_, [&](engine::Store& store) {
                              return steps_.collect_base(store);
                            }));
        if (!pending) break;
      }
      TQ_ASSIGN_OR_RETURN(const UploadOutcome uploaded, upload_sync_batches(account_, position_, *pending));
      if (uploaded.kind == UploadOutcome::Kind::kBaseTooLarge) break;
      if (uploaded.kind == UploadOutcome::Kind::kPushed) {
        TQ_TRY(under_store_lock(shared_, [&](engine::Store& store) {
          return steps_.record_pushed_head(account_, store, position_, *pending, uploaded.head);
        }));
        report.pushed_entries += 1;
        report.pushed_ops += pending->ops.size();
      }
      if (stopping()) return make_err(stop_error());
    }
    return {};
  }

  const sync::SyncPosition& position() const { return position_; }

 private:
  Status<AccountError> pull_every_page(state::SyncReport& report) {
    account::PagedWalk walk("the sync history");
    for (;;) {
      if (stopping()) return make_err(stop_error());
      TQ_ASSIGN_OR_RETURN(PullOutcome pulled, pull_sync_entries(account_, position_, *workers_));
      if (pulled.new_history) {
        TQ_TRY(under_store_lock(shared_, [&](engine::Store& store) {
          return steps_.start_new_history(account_, store, position_);
        }));
        continue;
      }
      TQ_ASSIGN_OR_RETURN(const uint64_t applied, steps_.apply_pulled(account_, shared_, position_, pulled.pulled));
      report.pulled_entries += pulled.pulled.entries.size();
      report.applied_ops += applied;
      if (pulled.pulled.entries.empty() || !pulled.pulled.more) return {};
      TQ_TRY(walk.go_on(pulled.pulled.entries.size(), std::to_string(position_.seq)));
    }
  }

  bool stopping() const { return stop_ && stop_->load(); }
  static AccountError stop_error() { return AccountError::message("the daemon is stopping"); }

  engine::SharedStore& shared_;
  account::Account& account_;
  const RoundSteps& steps_;
  const std::atomic<bool>* stop_;
  sync::SyncPosition position_;
  // The store's pool, which a reopen keeps; taken with the position.
  workers::WorkerPool* workers_ = nullptr;
};

}  // namespace

RoundOutcome run_sync_round(engine::SharedStore& shared, const std::filesystem::path& account_folder,
                            const RoundSteps& steps, const std::atomic<bool>* stop) {
  auto loaded = account::Account::load_signed_in(account_folder);
  if (!loaded.ok()) return failed(loaded.error());
  if (!loaded.value()) return skipped("not signed in");
  account::Account& account = **loaded;
  if (account.state.device_state != "active" || account.state.vault_key_version == 0) {
    return skipped("this computer is not active on the vault yet");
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
  return RoundOutcome{RoundOutcome::Kind::kCompleted, {}, std::move(report), std::move(team)};
}

}  // namespace tq::sync_client
