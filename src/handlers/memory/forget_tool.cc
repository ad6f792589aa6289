/*
 * Forgets a memory by its key and notes what is needed to undo it. Under one store guard, `forget`
 * measures the impact, checks the undo list's room, charges the extra memories, removes them and
 * records the undo entries. Every check that can refuse comes before the removal, so a refusal
 * leaves the memories in place. `refund` gives the already counted call back when the partition
 * scope, the impact lookup, the undo room or the rate limit stops it. The reply is built after the
 * guard has ended, and a failure to record turns into a note on it.
 */
#include "handlers/memory/forget_tool.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "base/text.h"
#include "base/time.h"
#include "handlers/access_rules.h"
#include "handlers/arg_checks.h"
#include "handlers/engine_error_map.h"
#include "handlers/result_helpers.h"
#include "handlers/visibility.h"
#include "mcp/limits.h"
#include "mcp/tool_error.h"

namespace tq::handlers {
namespace {

using Clock = std::chrono::steady_clock;
using mcp::ToolErrorCode;

// Keeps the engine's mode and its two spellings together, so that a single lookup in `words_of`
// settles all three.
struct ModeWords {
  engine::ForgetMode mode;
  const char* text;   // as undo entries store it
  const char* debug;  // as the diagnostic line shows it
};

// Revert leaves the switch and is returned at the end, which also gives a value outside the three
// cases a defined result.
ModeWords words_of(ForgetMode mode) {
  switch (mode) {
    case ForgetMode::kChain:
      return {engine::ForgetMode::Chain, "chain", "Chain"};
    case ForgetMode::kObject:
      return {engine::ForgetMode::Object, "object", "Object"};
    case ForgetMode::kRevert:
      break;
  }
  return {engine::ForgetMode::Revert, "revert", "Revert"};
}

// The separator goes before every key but the first: two keys give "[a, b]", none gives "[]".
std::string keys_debug(const std::vector<ObjectKey>& keys) {
  std::string out = "[";
  for (size_t i = 0; i < keys.size(); ++i) out += (i ? ", " : "") + keys[i].to_string();
  return out + "]";
}

// An ambiguity is shown only as present, without its candidates. An outcome of neither kind tested
// here reads as NotFound.
std::string outcome_debug(const engine::ForgetOutcome& outcome) {
  if (const auto* f = std::get_if<engine::Forgotten>(&outcome)) {
    return "Forgotten { tombstoned: " + keys_debug(f->tombstoned) + ", new_head: " +
           (f->new_head ? "Some(" + f->new_head->to_string() + ")" : std::string("None")) +
           ", group_ambiguity: " + (f->group_ambiguity ? "Some(..)" : "None") + " }";
  }
  if (const auto* c = std::get_if<engine::ConnectorSourceForgotten>(&outcome)) {
    return "ConnectorSourceForgotten { connector_id: " + base::debug_quoted(c->connector_id) +
           ", source_uri: " + base::debug_quoted(c->source_uri) + ", tombstoned: " + keys_debug(c->tombstoned) + " }";
  }
  return "NotFound";
}

// Also the starting point of every later reply: `forget` fills in the fields of a success on top
// of it, so an unmatched outcome stays "not forgotten".
catalogue::ForgetResult not_forgotten() {
  catalogue::ForgetResult out;
  out.forgotten = false;
  return out;
}

std::vector<std::string> forgotten_key_texts(const std::vector<ObjectKey>& keys) {
  std::vector<std::string> out;
  for (const ObjectKey& key : keys) out.push_back(format_object_key(key));
  return out;
}

// The extra memories a chain or group forget removes must fit the minute's
// limit as well; the call itself was counted before the handler ran.
std::optional<mcp::RpcError> charge_extra_memories(CallContext& call, uint64_t memories) {
  // One memory is already paid for by the call itself, and zero needs nothing, so only what goes
  // beyond the first is charged: 5 memories cost 4 more.
  if (memories < 2) return std::nullopt;
  mcp::TavelQuornServer& server = call.server();
  const uint64_t extra = memories - 1;
  const mcp::RateInstant now = server.rate_clock();
  size_t remaining = 0;
  size_t limit = 0;
  std::chrono::nanoseconds retry{0};
  // The three figures are read in one step so that they describe the same state of the window. The
  // same `now` serves for the checks and for the charge.
  server.destructive_window.with([&](mcp::RateWindow& window) {
    remaining = window.remaining(now);
    retry = window.retry_after(now);
    limit = window.limit();
  });
  const std::string owner = mcp::undo_owner_key(server, &call.info());
  // Both limits must hold, so the smaller remainder and the longer wait win.
  if (server.client_limiter) {
    server.client_limiter->with([&](mcp::RateLimiter& limiter) {
      remaining = std::min(remaining, limiter.remaining(owner, now));
      retry = std::max(retry, limiter.retry_after(owner, now));
    });
  }
  // Waiting can't help when the window's whole limit is below the count, as with 12 memories
  // against a limit of 10, so that case gets its own advice. With 5 memories, a limit of 20 and 2
  // left, extra is 4 and the second text says 3 more fit: the 2 left plus the call already
  // counted.
  if (remaining < extra) {
    const uint64_t ms = mcp::whole_ms(retry);
    std::string message =
        limit != 0 && limit < memories
            ? "forget would remove " + std::to_string(memories) + " objects, more than the " + std::to_string(limit) +
                  " a minute limit allows in one go. next: forget a single version with mode \"object\", or ask the "
                  "owner to raise TAVELQUORN_DESTRUCTIVE_PER_MINUTE."
            : "forget would remove " + std::to_string(memories) + " objects and only " +
                  std::to_string(remaining + 1) + " more fit in this minute's limit. next: wait " +
                  std::to_string(ms) + " ms and try again, or forget a single version with mode \"object\".";
    mcp::RpcError error = mcp::tool_error(mcp::kInvalidParams, ToolErrorCode::kRateLimited, std::move(message));
    (*error.data)["retry_after_ms"] = ms;
    (*error.data)["limit_per_minute"] = limit;
    return error;
  }
  // Charged only once both limits have been checked, so a refused forget uses up nothing extra in
  // either.
  server.destructive_window.with([&](mcp::RateWindow& window) { window.push_n(now, extra); });
  if (server.client_limiter) {
    server.client_limiter->with([&](mcp::RateLimiter& limiter) { limiter.record(owner, now, extra); });
  }
  return std::nullopt;
}

// The tombstoned keys an undo should bring back. After a chain forget only
// the newest version (with its pieces) is restored; the older versions it
// superseded stay forgotten.
std::vector<ObjectKey> keys_to_record(const engine::Store& store, const ObjectKey& key, bool chain,
                                      const std::vector<ObjectKey>& tombstoned) {
  if (!chain) return tombstoned;
  auto head = store.newest_in_chain(key);
  // If the newest version can't be determined, everything removed is recorded, so that the undo
  // list holds too much and not too little.
  if (!head.ok()) return tombstoned;
  const std::optional<ObjectKey> group = store.memory_group_of(head.value());
  std::vector<ObjectKey> kept;
  for (const ObjectKey& k : tombstoned) {
    // In a chain v1, v2, v3 where v3 is split in two, both pieces of v3 are kept and v1 and v2 are
    // dropped. Without a group only the newest key itself matches.
    if (k == head.value() || (group && store.memory_group_of(k) == group)) kept.push_back(k);
  }
  return kept;
}

}  // namespace

// The memories are already gone when this runs, so a failure is logged and returned as a note and
// never as an error. No entries means nothing to save, and gives no note even when `held` is null.
std::optional<std::string> record_undo_entries(CallContext& call, mcp::UndoList* held,
                                               const std::vector<mcp::RecentForgetEntry>& entries) {
  if (entries.empty()) return std::nullopt;
  std::string why;
  if (held == nullptr) {
    why = "this server keeps no undo list";
  } else if (auto recorded = held->record(entries, base::now_unix_ms()); !recorded.ok()) {
    why = recorded.error();
  } else {
    return std::nullopt;
  }
  call.diag("recent forgets not saved: " + why);
  return "done, but it couldn't be added to the list of recent forgets, so it can't be undone from there (" + why +
         "); next: tell the owner before forgetting more";
}

mcp::RpcResult<catalogue::ForgetResult> forget(catalogue::ForgetParams params, CallContext& call) {
  const auto started = Clock::now();
  auto parsed = parse_object_key(params.key);
  if (!parsed.ok()) return make_err(std::move(parsed).error());
  const ObjectKey key = parsed.value();
  auto mode_parsed = parse_forget_mode(params.mode);
  if (!mode_parsed.ok()) return make_err(std::move(mode_parsed).error());
  const ModeWords mode = words_of(mode_parsed.value());
  const bool chain = mode.mode == engine::ForgetMode::Chain;
  call.diag("forget: " + format_object_key(key) + " (mode: " + mode.debug + ")");
  if (!call.services().store) return make_err(mcp::rpc_error(mcp::kInternalError, "the store is not open"));
  // For refusals made before anything is removed: the call was counted before the handler ran, and
  // this takes that count back.
  auto refund = [&call] { mcp::refund_destructive_call(call.server(), &call.info()); };

  std::optional<std::string> undo_note;
  EngineResult<engine::ForgetOutcome> outcome = engine::ForgetOutcome{engine::ForgetNotFound{}};
  {
    engine::HeldStoreGuard guard = call.lock_store("forget");
    engine::Store& store = *guard;
    // Comes before the scope check, so a hidden memory gets the answer of a key that isn't there
    // and not an error naming the scope.
    if (call.remote() && hidden_from_remote(store, key, relay_hidden_source_tags(call, store))) return not_forgotten();
    if (const auto& scope = call.relay_scope(); scope && !scope->partitions.empty()) {
      auto loaded = store.load_object(key);
      // A key that fails to load or has no memory passes this check and is left to the impact
      // lookup and the forget below.
      if (loaded.ok() && loaded.value() &&
          !partition_id_set(scope->partitions).contains(loaded.value()->partition_id)) {
        refund();
        return make_err(read_only_action_error(*scope, "forget", "key " + format_object_key(key)));
      }
    }
    // Gives two counts with different uses: `records` is measured against the undo list's room,
    // `memories` against the rate limit. It is taken under the same guard as the forget it
    // predicts.
    auto impact = store.forget_impact(key, chain);
    if (!impact.ok()) {
      refund();
      return make_err(engine_error_to_mcp_error(impact.error()));
    }
    // The undo list stays held from the room check to the recording of the
    // entries, so the room it had is the room it has.
    std::unique_ptr<mcp::UndoList> held;
    // Declared after the store guard, so it is released before it. With no undo list it stays
    // null: the room check is skipped and the recording step produces the note instead.
    if (call.services().undo_list) held = call.services().undo_list->hold();
    if (impact.value().memories > 0 && held) {
      if (auto full = mcp::check_undo_list_room(*held, "forget", impact.value().records)) {
        refund();
        return make_err(std::move(*full));
      }
    }
    // Charged after the room check, so a full undo list doesn't also use up the minute's
    // allowance.
    if (auto over = charge_extra_memories(call, impact.value().memories)) {
      refund();
      return make_err(std::move(*over));
    }
    outcome = store.forget_keys(key, mode.mode);
    if (outcome.ok()) {
      if (const auto* forgotten = std::get_if<engine::Forgotten>(&outcome.value())) {
        // Read once, so that all entries of one forget carry the same deletion time.
        const uint64_t now = base::now_unix_ms();
        std::vector<mcp::RecentForgetEntry> entries;
        for (const ObjectKey& k : keys_to_record(store, key, chain, forgotten->tombstoned)) {
          mcp::RecentForgetEntry entry;
          entry.key = format_object_key(k);
          entry.deleted_at_unix_ms = now;
          entry.kind = mcp::RecentForgetEntry::Kind::kForget;
          entry.client = call.client_name();
          entry.mode = mode.text;
          // Only a revert that left a new head stores that head's key with the entry; for the
          // other modes the field stays unset.
          if (mode.mode == engine::ForgetMode::Revert && forgotten->new_head) {
            entry.restore_supersedes = format_object_key(*forgotten->new_head);
          }
          entries.push_back(std::move(entry));
        }
        undo_note = record_undo_entries(call, held.get(), entries);
      }
    }
  }

  if (!outcome.ok()) {
    call.diag("forget -> error: " + outcome.error().to_string() + " (" + elapsed_text(Clock::now() - started) + ")");
    return make_err(engine_error_to_mcp_error(outcome.error()));
  }
  call.diag("forget -> ok: " + outcome_debug(outcome.value()) + " (" + elapsed_text(Clock::now() - started) + ")");
  catalogue::ForgetResult out = not_forgotten();
  if (const auto* f = std::get_if<engine::Forgotten>(&outcome.value())) {
    out.forgotten = true;
    out.tombstoned = forgotten_key_texts(f->tombstoned);
    if (f->new_head) out.new_head = format_object_key(*f->new_head);
    if (f->group_ambiguity) {
      out.group_ambiguous = true;
      // Filled only when the outcome reports an ambiguity, so the reply's list is otherwise left
      // unset, not empty.
      std::vector<catalogue::GroupCandidateOut> candidates;
      for (const engine::MemoryGroupCandidate& c : f->group_ambiguity->candidates) {
        candidates.push_back(
            catalogue::GroupCandidateOut{format_object_key(c.key), c.index, c.lsn, format_object_key(c.partition)});
      }
      out.candidates = std::move(candidates);
    }
  } else if (const auto* c = std::get_if<engine::ConnectorSourceForgotten>(&outcome.value())) {
    out.forgotten = true;
    out.tombstoned = forgotten_key_texts(c->tombstoned);
    out.sync_source_id = format_object_key(c->sync_source_key);
  }
  // The removal itself went through, so `forgotten` stays true and only the status drops to
  // degraded.
  if (undo_note) {
    out.status = catalogue::ToolStatus::kDegraded;
    out.message = std::move(undo_note);
  }
  return out;
}

}  // namespace tq::handlers
