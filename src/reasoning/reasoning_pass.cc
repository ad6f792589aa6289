/*
 * Answers a question from recalled memories and accepts only an outcome that passes verification.
 * run_reasoning_pass wraps run_pass, which gets the model, locks it, prepares the objects directly
 * or through widen_query, and runs the step loop once or, through answer_with_agreement, twice.
 * Inside StepRun the model may ask for more objects before it ends with an answer, an abstention
 * or a conflict, which is then checked and re-asked at most once. Everything brought in from the
 * store passes the call's visibility rules, and one deadline covers the whole pass.
 */
#include "reasoning/reasoning_pass.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "base/text.h"
#include "models/reasoning_log.h"
#include "ranking/text_units.h"
#include "reasoning/final_answer.h"
#include "reasoning/step.h"
#include "reasoning/widening.h"

namespace tq::reasoning {

namespace {

using models::CompletionError;

constexpr size_t kObjectTextLimit = 1200;
constexpr uint64_t kExpandStepLimit = 5;
constexpr size_t kWidenedObjectLimit = 50;

// The detail byte has two meanings: here it is 1 for a partial result, while
// ReasoningOutcome::unavailable stores the reason in it. Read it only together with the kind.
ReasoningOutcome finished(OutcomeKind kind, bool partial, uint64_t expand_steps, std::string text = {},
                          std::vector<ObjectKey> cited = {}) {
  return ReasoningOutcome{kind, static_cast<uint8_t>(partial ? 1 : 0), expand_steps, std::move(text),
                          std::move(cited)};
}

bool any_tag_matches(const std::vector<std::string>& tags, const std::vector<std::string>& excluded) {
  for (const std::string& tag : tags) {
    if (std::find(excluded.begin(), excluded.end(), tag) != excluded.end()) return true;
  }
  return false;
}

// Limits the edges that widen_query follows on its own. expand_object applies no such filter,
// since there the model has picked the id.
bool is_followed_relation(const std::string& relation) {
  return relation == "supports" || relation == "derived_from" || relation == "related_to";
}

std::string cited_list(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + ranking::quoted_literal(ids[i]);
  return out + "]";
}

// Writes two lines for one rejection, the rejected step and the model's reasoning, joined by the
// same attempt number. Both texts are previews with a limit of 120.
void log_rejection(const TerminalStep& step, RejectionReason reason, int attempt) {
  models::reasoning_log("STEP5_REJECTED stage=" + std::string(rejection_stage(reason)) +
                        " reason=" + std::string(rejection_name(reason)) + " attempt=" + std::to_string(attempt) +
                        " cited=" + cited_list(step.cited()) +
                        " text=" + ranking::quoted_literal(base::one_line_preview(terminal_step_text(step), 120)));
  models::reasoning_log("STEP_SCRATCHPAD attempt=" + std::to_string(attempt) +
                        " text=" + ranking::quoted_literal(base::one_line_preview(step.reasoning(), 120)));
}

// The state of one run of the step loop.
class StepRun {
 public:
  // Only the objects are owned. The query, back end, store, rules and deadline are held by
  // reference and must outlive the run.
  StepRun(const std::string& query, std::vector<ReasoningObject> objects, models::CompletionBackend& backend,
          ReasoningStore& store, const VisibilityRules& rules, const Deadline& deadline)
      : query_(query),
        objects_(std::move(objects)),
        backend_(backend),
        store_(store),
        rules_(rules),
        deadline_(deadline) {}

  ReasoningOutcome run() {
    for (ReasoningObject& object : objects_) trim_object_text(object, kObjectTextLimit);
    // Comes before the keys are noted as surfaced, so that an object dropped here to fit the
    // prompt does not count as shown.
    if (!fit_objects_to_context(backend_, query_, objects_)) return unavailable(UnavailableReason::ContextTooLong);
    for (const ReasoningObject& object : objects_) surfaced_.insert(object.key);
    // An empty list is logged but does not stop the run; an abstention then ends it without a
    // probe.
    if (objects_.empty()) {
      models::reasoning_log(
          "DEGENERATE_GRAMMAR first-call step grammar has zero surfaced ids (no initial candidates) for query " +
          ranking::quoted_literal(query_));
    }
    std::optional<TerminalStep> outcome;
    // Each expand reply uses up a step, whether or not it shows anything new, so a model that
    // keeps asking for the same id still leaves the loop after five calls. An answer after two
    // expansions ends it with expand_steps_ at 2.
    while (expand_steps_ < kExpandStepLimit) {
      StepResult step = ask_reasoning_step(backend_, query_, objects_);
      if (!step.ok()) {
        return unavailable(step.error().kind == CompletionError::Kind::PromptTooLong
                               ? UnavailableReason::ContextTooLong
                               : UnavailableReason::VerificationFailed);
      }
      if (const auto* expand = std::get_if<ReasoningStep::Expand>(&step->value)) {
        // Counted before the expansion, so that a ContextTooLong from the next line includes this
        // step.
        ++expand_steps_;
        if (!expand_object(expand->id)) return unavailable(UnavailableReason::ContextTooLong);
        continue;
      }
      outcome = terminal_step(std::move(step).value());
      break;
    }
    bool partial = false;
    // With the steps used up, one last call asks for a final answer. Its result is marked partial,
    // because the model still wanted to see more, and a conflict is not accepted at this point.
    if (!outcome) {
      auto forced = ask_final_answer(backend_, query_, objects_, std::nullopt);
      if (!forced.ok()) return unavailable(UnavailableReason::CallBudgetExceeded);
      outcome = terminal_step(std::move(forced->step));
      if (!outcome || outcome->is_conflict()) return unavailable(UnavailableReason::CallBudgetExceeded);
      partial = true;
    }
    return verify(std::move(*outcome), partial);
  }

 private:
  ReasoningOutcome unavailable(UnavailableReason reason) const {
    return ReasoningOutcome::unavailable(reason, expand_steps_);
  }

  // Shows one more object reached by an edge; false when the objects no
  // longer fit the prompt budget.
  bool expand_object(const std::string& id) {
    const std::optional<ObjectKey> key = parse_cited_key(id);
    // An id that does not parse is no failure: the step is spent and the model is asked again with
    // the same objects.
    if (!key) return true;
    std::optional<ranking::MemoryObject> memory = with_store_blocking(store_, *key, rules_);
    // Covers a memory that is missing or barred by the rules as well as one already shown, which
    // would otherwise appear twice in the prompt.
    if (!memory || surfaced_.count(memory->key)) return true;
    surfaced_.insert(memory->key);
    ReasoningObject object =
        candidate_from_record(*memory, store_.source_date_of(memory->tags, memory->text, memory->created_unix_ms));
    trim_object_text(object, kObjectTextLimit);
    objects_.push_back(std::move(object));
    // The new object lengthens the prompt, so the whole list has to be fitted again before the
    // next call.
    return fit_objects_to_context(backend_, query_, objects_);
  }

  // No value means the step passed. An abstention must be handled before this call, since anything
  // that is not an answer is verified as a conflict. The verifiers get the parsed keys and the raw
  // ids; the first list is shorter when an id did not parse.
  std::optional<RejectionReason> check(const TerminalStep& step) {
    const std::vector<ObjectKey> parsed = collect_cited_keys(step.cited());
    if (step.is_answer()) {
      return verify_answer(backend_, query_, terminal_step_text(step), parsed, step.cited(), surfaced_, objects_);
    }
    return verify_conflict(backend_, query_, terminal_step_text(step), parsed, step.cited(), surfaced_, objects_);
  }

  ReasoningOutcome accepted(const TerminalStep& step, bool partial) const {
    return finished(step.is_answer() ? OutcomeKind::Answered : OutcomeKind::Conflict, partial, expand_steps_,
                    terminal_step_text(step), collect_cited_keys(step.cited()));
  }

  // Gives an abstention one second look. A reply that fails its check falls back to the abstention
  // instead of being re-asked, so a poor probe cannot turn a valid abstention into a failure. Only
  // a failed call or a reply that is no terminal step makes the outcome unavailable.
  ReasoningOutcome probe_after_abstain(bool partial) {
    StepResult probed = abstain_probe(backend_, query_, objects_);
    if (!probed.ok()) return unavailable(UnavailableReason::VerificationFailed);
    std::optional<TerminalStep> step = terminal_step(std::move(probed).value());
    if (!step) return unavailable(UnavailableReason::VerificationFailed);
    if (step->is_abstain() || check(*step)) return finished(OutcomeKind::Abstained, partial, expand_steps_);
    return accepted(*step, partial);
  }

  // Allows two rounds. If the first step is rejected, the model is told why and asked again, and
  // the second round checks the new step. An abstention in the first round leads to the probe when
  // there are objects; in the second round it stands, because the model has already reconsidered.
  ReasoningOutcome verify(TerminalStep step, bool partial) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!time_for_groundedness_check(deadline_)) {
        return unavailable(UnavailableReason::InsufficientBudgetForVerification);
      }
      if (step.is_abstain()) {
        if (objects_.empty() || attempt == 1) return finished(OutcomeKind::Abstained, partial, expand_steps_);
        return probe_after_abstain(partial);
      }
      const std::optional<RejectionReason> rejected = check(step);
      if (!rejected) return accepted(step, partial);
      log_rejection(step, *rejected, attempt);
      if (attempt == 1) {
        // Compares the numeric value of the reason, so the order of RejectionReason is part of
        // this rule: values from 9 upwards end as an abstention, lower ones as a failed
        // verification. Inserting a reason in the middle would move others across the line.
        if (static_cast<uint8_t>(*rejected) >= 9) return finished(OutcomeKind::Abstained, partial, expand_steps_);
        return unavailable(UnavailableReason::VerificationFailed);
      }
      // Asked again because the check above may have used up time, and the new answer will need a
      // check of its own.
      if (!time_for_groundedness_check(deadline_)) {
        return unavailable(UnavailableReason::InsufficientBudgetForVerification);
      }
      auto again = ask_final_answer(backend_, query_, objects_, Rejected{step, *rejected});
      if (!again.ok()) return unavailable(UnavailableReason::VerificationFailed);
      std::optional<TerminalStep> next = terminal_step(std::move(again->step));
      // Only an answer or an abstention may replace a rejected step; a conflict at this stage ends
      // the run.
      if (!next || next->is_conflict()) return unavailable(UnavailableReason::VerificationFailed);
      step = std::move(*next);
    }
    return unavailable(UnavailableReason::VerificationFailed);
  }

  const std::string& query_;
  std::vector<ReasoningObject> objects_;
  models::CompletionBackend& backend_;
  ReasoningStore& store_;
  const VisibilityRules& rules_;
  const Deadline& deadline_;
  // Reported with each outcome, including the unavailable ones.
  uint64_t expand_steps_ = 0;
  // The keys the model has been shown. Verification receives them together with the citations, and
  // expand_object uses them to refuse repeats.
  std::set<ObjectKey> surfaced_;
};

Attempt attempt_of(const ReasoningOutcome& outcome) { return Attempt{outcome.text, outcome.cited}; }

}  // namespace

std::string_view unavailable_reason_name(UnavailableReason reason) {
  // Without a default label, compilers that check enum switches can point out a new reason that
  // has no name here. The return below the switch serves values outside the enum.
  switch (reason) {
    case UnavailableReason::ModelLoadFailed: return "model_load_failed";
    case UnavailableReason::ModelProvisioning: return "model_provisioning";
    case UnavailableReason::CallBudgetExceeded: return "call_budget_exceeded";
    case UnavailableReason::VerificationFailed: return "verification_failed";
    case UnavailableReason::Timeout: return "timeout";
    case UnavailableReason::Busy: return "busy";
    case UnavailableReason::HardwareTooSlow: return "hardware_too_slow";
    case UnavailableReason::InsufficientBudgetForVerification: return "insufficient_budget_for_verification";
    case UnavailableReason::ContextTooLong: return "context_too_long";
  }
  return "model_load_failed";
}

ReasoningOutcome ReasoningOutcome::unavailable(UnavailableReason reason, uint64_t expand_steps) {
  return ReasoningOutcome{OutcomeKind::Unavailable, static_cast<uint8_t>(reason), expand_steps, {}, {}};
}

// Returns nothing for a failed load, a missing memory and a barred one alike, so callers cannot
// tell these apart and simply go on without the memory.
std::optional<ranking::MemoryObject> load_reasoning_candidate(ReasoningStoreHold& hold, const ObjectKey& key,
                                                              const VisibilityRules& rules) {
  auto loaded = hold.load_object(key);
  if (!loaded.ok() || !*loaded) return std::nullopt;
  ranking::MemoryObject memory = std::move(**loaded);
  // A forgotten, unreviewed or hidden memory is no evidence the recall could
  // have shown, so an edge never brings it in either.
  if (memory.deleted || memory.pending) return std::nullopt;
  if (rules.hidden_partitions.count(memory.partition_id)) return std::nullopt;
  // With no bound partition, memories of all partitions that are not hidden may pass.
  if (rules.bound_partition && memory.partition_id != *rules.bound_partition) return std::nullopt;
  if (rules.excluded_keys.count(key)) return std::nullopt;
  if (any_tag_matches(memory.tags, rules.excluded_tags)) return std::nullopt;
  // Comes after the last filter, so that a memory turned away is not recorded as accessed.
  hold.note_access({key});
  return memory;
}

std::optional<ranking::MemoryObject> with_store_blocking(ReasoningStore& store, const ObjectKey& key,
                                                         const VisibilityRules& rules) {
  // The hold covers this one load and ends on return, so the store is not held while the model
  // runs.
  std::unique_ptr<ReasoningStoreHold> hold = store.hold();
  return load_reasoning_candidate(*hold, key, rules);
}

// Builds a wider set in three steps: the original hits, the recall results of alternative
// phrasings, and the neighbours of everything gathered so far. A failure in one phrasing skips
// only that phrasing, so the hits remain the worst case.
std::vector<ReasoningObject> widen_query(const std::string& query, const std::vector<ReasoningHit>& hits,
                                         models::CompletionBackend& backend, ReasoningStore& store,
                                         std::optional<float> min_relevance, const VisibilityRules& rules) {
  WidenedObjectSet set;
  for (const ReasoningHit& hit : hits) set.merge(hit.key, reasoning_object_from_hit(hit), hit.distance);
  auto variants = generate_widening_variants(backend, query);
  // If no phrasings could be generated, the loop runs over an empty list and the edge step still
  // follows.
  for (const std::string& variant : variants.ok() ? *variants : std::vector<std::string>{}) {
    const std::optional<std::vector<float>> embedding = store.embed_query(variant);
    if (!embedding) continue;
    EngineResult<std::vector<ranking::RecallCandidate>> found = std::vector<ranking::RecallCandidate>{};
    {
      // The hold is limited to the recall. The embedding is computed before it is taken, and the
      // filtering and date lookups below run after it is released.
      std::unique_ptr<ReasoningStoreHold> hold = store.hold();
      found = hold->recall_plain(variant, *embedding);
    }
    if (!found.ok()) continue;
    for (const ranking::RecallCandidate& c : *found) {
      // Maps a distance to a relevance: 0.4 gives 1 - 0.2 = 0.8 and 0.6 gives 0.7, so a minimum of
      // 0.75 keeps the first and drops the second. The original hits and the neighbours added
      // below are not measured against it.
      if (min_relevance && 1.0f - c.distance / 2.0f < *min_relevance) continue;
      if (rules.excluded_keys.count(c.key)) continue;
      // The recall behind a phrasing does not know the call's partition scope.
      if (rules.hidden_partitions.count(c.partition_id)) continue;
      if (rules.bound_partition && c.partition_id != *rules.bound_partition) continue;
      if (any_tag_matches(c.tags, rules.excluded_tags)) continue;
      ReasoningHit hit{c.key, c.text, c.tags, c.edges, store.source_date_of(c.tags, c.text, c.created_unix_ms),
                       c.injection_flagged, c.distance};
      set.merge(c.key, reasoning_object_from_hit(hit), c.distance);
    }
  }
  // Taken before the loop, so memories that the loop adds are not followed in turn: the widening
  // goes one edge deep.
  const size_t reached = set.size();
  for (size_t i = 0; i < reached; ++i) {
    // A copy, since the merges below can grow the set while these edges are still being read.
    const std::vector<ReasoningEdge> edges = set.object(i).edges;
    // A neighbour has no distance of its own to the query and takes that of the object leading to
    // it: one reached from an object at 0.3 enters at 0.3 too.
    const float distance = set.distance(i);
    for (const ReasoningEdge& edge : edges) {
      if (!is_followed_relation(edge.relation)) continue;
      std::optional<ranking::MemoryObject> memory = with_store_blocking(store, edge.other, rules);
      if (!memory) continue;
      ObjectDate date = store.source_date_of(memory->tags, memory->text, memory->created_unix_ms);
      set.merge(memory->key, candidate_from_record(*memory, std::move(date)), distance);
    }
  }
  // The limit applies after all merging, so results of the phrasings and neighbours compete with
  // the original hits for the 50 places.
  return set.nearest(kWidenedObjectLimit);
}

ReasoningOutcome run_reasoning_steps(const std::string& query, std::vector<ReasoningObject> objects,
                                     models::CompletionBackend& backend, ReasoningStore& store,
                                     const VisibilityRules& rules, const Deadline& deadline) {
  return StepRun(query, std::move(objects), backend, store, rules, deadline).run();
}

ReasoningOutcome answer_with_agreement(const std::string& query, std::vector<ReasoningObject> objects,
                                       models::CompletionBackend& backend, ReasoningStore& store,
                                       const VisibilityRules& rules, const Deadline& deadline) {
  // Both runs see the same objects, those that fit the prompt, the second
  // in the other order: with greedy decoding two runs over one prompt would
  // agree whatever the answer, and only an answer that holds whichever
  // object comes first passes.
  for (ReasoningObject& object : objects) trim_object_text(object, kObjectTextLimit);
  // Fitted once before the list is reversed. If each run fitted its own order, the two could drop
  // different objects and would no longer judge the same evidence.
  if (!fit_objects_to_context(backend, query, objects)) {
    return ReasoningOutcome::unavailable(UnavailableReason::ContextTooLong);
  }
  // Has to be built before the next line moves the objects away.
  std::vector<ReasoningObject> reversed(objects.rbegin(), objects.rend());
  ReasoningOutcome first = run_reasoning_steps(query, std::move(objects), backend, store, rules, deadline);
  ReasoningOutcome second = run_reasoning_steps(query, std::move(reversed), backend, store, rules, deadline);
  const uint64_t expand_steps = first.expand_steps + second.expand_steps;
  // An answer against an abstention, for example, counts as disagreement, and neither result is
  // returned.
  if (first.kind != second.kind) return ReasoningOutcome::unavailable(UnavailableReason::VerificationFailed, expand_steps);
  switch (first.kind) {
    case OutcomeKind::Abstained:
      // One partial run is enough to mark the shared abstention as partial.
      return finished(OutcomeKind::Abstained, first.partial() || second.partial(), expand_steps);
    case OutcomeKind::Unavailable: {
      const auto budget = static_cast<uint8_t>(UnavailableReason::CallBudgetExceeded);
      // The budget reason survives only if both runs report it. Any other pair becomes
      // VerificationFailed, even two runs that both ended with ContextTooLong.
      return ReasoningOutcome::unavailable(first.detail == budget && second.detail == budget
                                               ? UnavailableReason::CallBudgetExceeded
                                               : UnavailableReason::VerificationFailed,
                                           expand_steps);
    }
    case OutcomeKind::Answered:
    case OutcomeKind::Conflict: {
      auto agree = agreement_check(backend, query, attempt_of(first), attempt_of(second));
      // A check that could not be carried out counts as a "no", so an unconfirmed answer is not
      // passed on.
      if (!agree.ok() || !*agree) return ReasoningOutcome::unavailable(UnavailableReason::VerificationFailed, expand_steps);
      // The first run's text, citations and detail are returned unchanged; only the step count is
      // replaced by the sum of both runs.
      first.expand_steps = expand_steps;
      return first;
    }
  }
  return ReasoningOutcome::unavailable(UnavailableReason::VerificationFailed, expand_steps);
}

namespace {

void run_pass(ReasoningPassJob& job) {
  // Set before the model is fetched and its mutex taken, so waiting for either uses up the budget.
  // The steady clock keeps the deadline unaffected by changes to the system time.
  const Deadline deadline = std::chrono::steady_clock::now() + job.budget;
  ReasoningOutcome outcome;
  auto model = job.state->model_or_error();
  if (!model.ok()) {
    outcome = ReasoningOutcome::unavailable(model.error().kind == ReasoningModelError::Kind::Provisioning
                                                ? UnavailableReason::ModelProvisioning
                                                : UnavailableReason::ModelLoadFailed);
  } else {
    // Held through widening and all reasoning steps, because the back end and its cancel flag are
    // shared by the passes that use this model. It is released at the end of this block, before
    // the reply is sent.
    std::lock_guard held((*model)->mutex);
    models::CompletionBackend& backend = *(*model)->backend;
    // Set under the lock, so that it cannot replace the flag of a pass still running. The caller's
    // flag is used if there is one, otherwise a fresh one.
    backend.set_cancel_flag(job.state->new_job(job.cancel ? job.cancel : models::make_cancel_flag())->cancel);
    std::vector<ReasoningObject> objects =
        job.widen ? widen_query(job.query, job.hits, backend, *job.store, job.min_relevance, job.visibility)
                  : collect_reasoning_objects(job.hits);
    outcome = job.verify
                  ? answer_with_agreement(job.query, std::move(objects), backend, *job.store, job.visibility, deadline)
                  : run_reasoning_steps(job.query, std::move(objects), backend, *job.store, job.visibility, deadline);
  }
  // The busy mark is cleared before the reply goes out, so a caller that asks again as soon as it
  // has its answer does not find the slot still taken by this pass.
  if (job.run_guard) job.run_guard->clear_reasoning_busy();
  // Counts from job.started, not from the start of the budget above, so it also includes time that
  // passed before this function ran.
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - job.started).count();
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", elapsed);
  models::reasoning_log("PASS_WORKER_DONE trace=" + std::to_string(job.trace) + " elapsed=" + seconds + "s");
  job.reply.send(std::move(outcome));
}

}  // namespace

void run_reasoning_pass(ReasoningPassJob job) {
  // Unwinding out of run_pass releases the model's mutex before the handler logs the failure, so a
  // failed pass does not block the next one.
  try {
    run_pass(job);
  } catch (const std::exception& error) {
    // The job goes with this frame: the run slot is freed and the reply
    // channel closes without an outcome, which the recall tool reports.
    models::reasoning_log("PASS_WORKER_FAILED trace=" + std::to_string(job.trace) + " error=" +
                          ranking::quoted_literal(error.what()));
  }
}

}  // namespace tq::reasoning
