/*
 * Runs one reasoning pass over a recall's hits and writes its outcome into the result.
 * add_reasoning_answer first passes its checks (state and store present, the connection's slot
 * free, tier on, budget left), and each failed check goes through refuse. It then builds the pass
 * from the job and hands it, together with the slot claim, to a detached thread. The outcome
 * travels back over two one-shot channels, from the pass to the thread and from the thread to the
 * waiting call. The slots are shared by all calls of the process, so a claim must follow a
 * successful try_take and move with the pass.
 */
#include "handlers/recall/recall_reasoning.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/recall_dates.h"
#include "runtime_bridge/store_reasoning_view.h"
#include "handlers/result_helpers.h"
#include "models/channel.h"
#include "models/reasoning_log.h"
#include "reasoning/reasoning_pass.h"

namespace tq::handlers {
namespace {

using Clock = std::chrono::steady_clock;
using reasoning::OutcomeKind;
using reasoning::ReasoningOutcome;
using reasoning::UnavailableReason;

// The connections that have a pass running: at most one each.
class ConnectionSlots {
 public:
  // insert reports false when the connection is already in the set, so the test and the claim are
  // one step under the mutex and two calls of one connection cannot both win.
  bool try_take(const std::string& connection) {
    std::lock_guard lock(mutex_);
    return busy_.insert(connection).second;
  }
  void give_back(const std::string& connection) {
    std::lock_guard lock(mutex_);
    busy_.erase(connection);
  }

 private:
  std::mutex mutex_;
  std::set<std::string> busy_;
};

// Never destroyed: a pass left draining in the background gives its slot
// back from a detached thread, which may happen while the process exits.
ConnectionSlots& connection_slots() {
  static ConnectionSlots* const slots = new ConnectionSlots;
  return *slots;
}

// A connection's claim on its slot; given back exactly once.
class SlotClaim {
 public:
  // Assumes the slot was already taken with try_take. A claim built without that would, on
  // destruction, free the slot of another call's running pass.
  explicit SlotClaim(std::string connection) : connection_(std::move(connection)) {}
  // The moved-from claim stops holding, so when the claim moves into the thread the caller's own
  // copy gives nothing back on return.
  SlotClaim(SlotClaim&& other) noexcept
      : connection_(std::move(other.connection_)), held_(std::exchange(other.held_, false)) {}
  SlotClaim& operator=(SlotClaim&&) = delete;
  SlotClaim(const SlotClaim&) = delete;
  ~SlotClaim() { release(); }
  void release() {
    // The flag is cleared before the slot is returned, so an explicit release followed by the
    // destructor gives back once. A second give_back could free a slot that a later call had taken
    // in between.
    if (std::exchange(held_, false)) connection_slots().give_back(connection_);
  }

 private:
  std::string connection_;
  bool held_ = true;
};

// Numbers the passes of the process from 1, so that the log lines of passes running at once on
// different connections can be told apart.
std::atomic<uint64_t> g_pass_traces{0};

// Seconds with one decimal for the log lines: 32.96 s reads "33.0".
std::string seconds_text(Clock::duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", std::chrono::duration<double>(d).count());
  return text;
}

// The store the pass reads, alive for as long as the pass runs.
struct PassStore {
  // The view is built from this->shared because the parameter of the same name has already been
  // moved from and is null by then.
  PassStore(std::shared_ptr<engine::SharedStore> shared, uint64_t k, engine::RecallFilter filter)
      : shared(std::move(shared)), view(*this->shared, k, std::move(filter)) {}
  // Declared before the view on purpose: members are built in this order and destroyed in reverse,
  // so the view is gone before the store it reads is let go.
  std::shared_ptr<engine::SharedStore> shared;
  runtime_bridge::StoreReasoningView view;
};

reasoning::ReasoningHit reasoning_hit(const engine::RecallCandidate& c) {
  SourceDate date = source_date_of(c.tags, engine::parse_bracketed_date(c.text), c.created_unix_ms);
  return reasoning::ReasoningHit{c.key,
                                 c.text,
                                 c.tags,
                                 c.edges,
                                 reasoning::ObjectDate{std::move(date.date), std::move(date.kind)},
                                 c.injection_flagged,
                                 c.distance};
}

std::vector<std::string> reasoning_key_texts(const std::vector<ObjectKey>& keys) {
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (const ObjectKey& key : keys) out.push_back(key.to_string());
  return out;
}

std::string outcome_text(const ReasoningOutcome& o) {
  // Closes the bracket that each case below opens, as in "answered (2 citation(s), 1 expand
  // call(s), partial=false)".
  const std::string tail = std::to_string(o.expand_steps) + " expand call(s), partial=" +
                           (o.partial() ? "true" : "false") + ")";
  switch (o.kind) {
    case OutcomeKind::Answered:
      return "answered (" + std::to_string(o.cited.size()) + " citation(s), " + tail;
    case OutcomeKind::Abstained:
      return "abstained (" + tail;
    case OutcomeKind::Conflict:
      return "conflict (" + std::to_string(o.cited.size()) + " citation(s), " + tail;
    case OutcomeKind::Unavailable:
      break;
  }
  return "unavailable (" + std::string(reasoning::unavailable_reason_name(static_cast<UnavailableReason>(o.detail))) +
         ")";
}

void fill_result(const ReasoningOutcome& o, catalogue::RecallResult& result) {
  // An unavailable outcome sets this one field and leaves the answer fields as they were; its
  // detail holds the reason's number.
  if (o.kind == OutcomeKind::Unavailable) {
    result.reasoning_unavailable = catalogue::reasoning_unavailable(o.detail);
    return;
  }
  result.reasoning_calls = o.expand_steps;
  result.partial = o.partial();
  if (o.kind == OutcomeKind::Abstained) {
    // An abstention gets a fixed answer text and an empty citation list, which a reader can tell
    // from a list that was not set at all.
    result.answer = std::string(catalogue::kAbstentionAnswer);
    result.cited = std::vector<std::string>{};
    result.answer_kind = "abstain";
    return;
  }
  result.answer = o.text;
  result.cited = reasoning_key_texts(o.cited);
  result.answer_kind = o.kind == OutcomeKind::Answered ? "answer" : "conflict";
}

void refuse(const CallContext& call, catalogue::RecallResult& result, UnavailableReason reason,
            const std::string& why) {
  // The wording goes to the diagnostics alone; the result carries just the reason, and its hits
  // are not touched.
  call.diag("recall reasoning pass -> unavailable (" + why + ")");
  result.reasoning_unavailable = catalogue::reasoning_unavailable(static_cast<size_t>(reason));
}

}  // namespace

void add_reasoning_answer(const CallContext& call, RecallReasoningJob job, catalogue::RecallResult& result,
                          const ReasoningBudget& budget) {
  const std::shared_ptr<reasoning::ReasoningState>& state = call.services().reasoning;
  if (!state || !call.services().store) {
    refuse(call, result, UnavailableReason::ModelLoadFailed, "model_load_failed: reasoning is not set up");
    return;
  }
  if (!connection_slots().try_take(call.server().connection_id)) {
    refuse(call, result, UnavailableReason::Busy, "busy: another reasoning pass is already running");
    return;
  }
  // From here on each return gives the slot back through the claim. It is built after the busy
  // check, because a claim made before it would free the running pass's slot on the way out.
  SlotClaim slot(call.server().connection_id);
  if (state->tier() == models::ReasoningTier::Off) {
    refuse(call, result, UnavailableReason::HardwareTooSlow, "hardware_too_slow: auto-selected tier is off");
    return;
  }
  const Clock::time_point pass_instant = Clock::now();
  const Clock::duration spent = pass_instant - job.call_started;
  // Time already used counts against the budget. With 45 s allowed and 12 s spent the pass gets 33
  // s; at 45 s or more no thread is started.
  if (spent >= budget.budget) {
    refuse(call, result, UnavailableReason::Timeout,
           "timeout: pre-work alone already used the full " +
               elapsed_text(std::chrono::duration_cast<std::chrono::nanoseconds>(budget.budget)) + " budget, " +
               elapsed_text(std::chrono::duration_cast<std::chrono::nanoseconds>(spent)) +
               " elapsed); no worker spawned");
    return;
  }
  const Clock::duration remaining = budget.budget - spent;

  reasoning::ReasoningPassJob pass;
  pass.query = job.query;
  for (const engine::RecallCandidate& hit : job.hits) pass.hits.push_back(reasoning_hit(hit));
  pass.budget = remaining;
  pass.widen = job.widen;
  pass.verify = job.verify;
  pass.min_relevance = job.min_relevance;
  pass.visibility.bound_partition = job.partition;
  pass.visibility.hidden_partitions = job.hidden_partitions;
  // Read before the filter is moved into the store view on the next line; swapped round, the pass
  // would take its excluded tags from a moved-from filter.
  pass.visibility.excluded_tags = job.filter.tags_none;
  auto store = std::make_shared<PassStore>(call.services().store, job.k, std::move(job.filter));
  // An aliasing pointer: it points at the view but shares ownership of the whole PassStore, so the
  // engine store stays alive while the pass holds it, even after this call has returned.
  pass.store = std::shared_ptr<reasoning::ReasoningStore>(store, &store->view);
  pass.state = state;
  pass.cancel = models::make_cancel_flag();
  // The flag, the trace number and the start time are copied out because the pass is moved into
  // the thread, while this call still needs them to cancel and to log.
  const models::CancelFlag cancel = pass.cancel;
  pass.trace = g_pass_traces.fetch_add(1) + 1;
  pass.started = Clock::now();
  const uint64_t trace = pass.trace;
  const Clock::time_point pass_started = pass.started;
  models::reasoning_log("PASS_START trace=" + std::to_string(trace) + " budget=" + seconds_text(remaining) + "s");

  // The pass answers into `inner`; the thread gives the slot back before it
  // forwards the outcome, so the next call of this connection finds it free.
  auto [inner_sender, inner_receiver] = models::OneShot<ReasoningOutcome>::make();
  auto [sender, receiver] = models::OneShot<ReasoningOutcome>::make();
  pass.reply = std::move(inner_sender);
  try {
    // The thread owns all it touches, by move. Nothing may be captured by reference, since this
    // call can return while the thread is still running.
    std::thread([pass = std::move(pass), inner = std::move(inner_receiver), reply = std::move(sender),
                 slot = std::move(slot)]() mutable {
      reasoning::run_reasoning_pass(std::move(pass));
      // The pass has returned by now, so this collects what it sent. If it sent nothing, no reply
      // goes out and the call finds its channel closed.
      std::optional<ReasoningOutcome> outcome = inner.wait();
      slot.release();
      if (outcome) reply.send(std::move(*outcome));
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the pass is dropped with its reply, which reads
    // as a pass that ended without an outcome.
  }

  std::optional<ReasoningOutcome> outcome;
  const auto as_ms = [](Clock::duration d) {
    // Rounds up so the wait is not cut short: 0.4 ms becomes 1 ms, where rounding down would give
    // no wait at all. A negative duration counts as zero.
    return std::chrono::ceil<std::chrono::milliseconds>(std::max(d, Clock::duration::zero()));
  };
  models::RecvStatus status = receiver.wait_for(as_ms(remaining), outcome);
  if (status == models::RecvStatus::kTimeout) {
    // Only a request to stop. The second wait lets a pass that heeds it still deliver its outcome,
    // which is then used like one that came in time.
    cancel->store(true);
    status = receiver.wait_for(as_ms(budget.grace), outcome);
    if (status == models::RecvStatus::kTimeout) {
      models::reasoning_log("PASS_STILL_DRAINING trace=" + std::to_string(trace) +
                            " elapsed=" + seconds_text(Clock::now() - pass_started) + "s; giving up waiting after a " +
                            seconds_text(budget.grace) + "s grace period; the worker keeps running in the background");
    }
  }
  const char* ended = status == models::RecvStatus::kItem     ? "ok"
                      : status == models::RecvStatus::kClosed ? "worker_panicked"
                                                              : "exceeded";
  models::reasoning_log("PASS_END trace=" + std::to_string(trace) +
                        " elapsed=" + seconds_text(Clock::now() - pass_started) + "s outcome=" + ended);
  if (!outcome) {
    // A closed channel means the thread ended, or could not be started, without an outcome;
    // otherwise budget and grace both ran out. Either way the result gets a reason and the call
    // goes on.
    outcome = ReasoningOutcome::unavailable(status == models::RecvStatus::kClosed ? UnavailableReason::ModelLoadFailed
                                                                                  : UnavailableReason::Timeout);
  }
  call.diag("recall reasoning pass -> " + outcome_text(*outcome) + " (" +
            elapsed_text(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - pass_instant)) + ")");
  fill_result(*outcome, result);
}

}  // namespace tq::handlers
