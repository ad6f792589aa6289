/*
 * Lists memories a page at a time, narrowed by partition, branch, tags, type and date.
 * `list_memories` checks limit, scope, tags and dates before taking the store guard; the partition
 * and the cursor key are settled under it. The partition must be final before the label and the
 * filter are made, since both depend on it. Still under the guard, the page is fetched and all
 * that needs the store is derived from it: the access record, an empty page's note, piece dates
 * and trimmed edges. The rows are turned into output afterwards.
 */
#include "handlers/memory/list_memories_tool.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "base/text.h"
#include "engine/partitions/partition_scope.h"
#include "engine/recall_dates.h"
#include "handlers/access_rules.h"
#include "handlers/arg_checks.h"
#include "handlers/engine_error_map.h"
#include "handlers/memory/memory_views.h"
#include "handlers/recall/branch_filter.h"
#include "handlers/recall/empty_result_note.h"
#include "handlers/result_helpers.h"
#include "handlers/visibility.h"

namespace tq::handlers {
namespace {

using Clock = std::chrono::steady_clock;

std::string bound_text(const std::optional<uint64_t>& value) {
  return value ? "Some(" + std::to_string(*value) + ")" : std::string("None");
}

// The day a later piece of a split memory shows: its first piece's date,
// when the piece carries no date of its own.
std::optional<int64_t> piece_day(const engine::Store& store, const engine::MemoryObject& memory) {
  // An unsplit memory and a first piece (index 0) get no day from here; their rows are built
  // without one being supplied.
  if (!memory.piece || memory.piece->index == 0) return std::nullopt;
  // A date in the piece's own text or tags takes precedence, so the store is asked only when both
  // are missing.
  if (engine::parse_bracketed_date(memory.text) || engine::source_date_from_tags(memory.tags)) return std::nullopt;
  return store.memory_day(memory.key, memory.text, memory.tags, nullptr);
}

}  // namespace

mcp::RpcResult<catalogue::ListMemoriesResult> list_memories(catalogue::ListMemoriesParams params, CallContext& call) {
  const auto started = Clock::now();
  auto limit = check_limit("limit", params.limit);
  if (!limit.ok()) return make_err(std::move(limit).error());
  auto scope = parse_scope(params.scope);
  if (!scope.ok()) return make_err(std::move(scope).error());
  // Only the verdict is used; the filter below takes the tags as the caller gave them.
  if (auto tags = validate_filter_tags(params.tags); !tags.ok()) return make_err(std::move(tags).error());
  auto dates = validate_date_filters(params.object_type, params.created_after, params.created_before);
  if (!dates.ok()) return make_err(std::move(dates).error());
  call.diag("list_memories: scope=" + scope_debug_text(scope.value()) + ", " + std::to_string(params.tags.size()) +
            " tag(s), limit=" + std::to_string(params.limit) + ", newest_first=" +
            (params.newest_first ? "true" : "false") + ", partition_scope=" + base::debug_quoted(params.partition_scope) +
            ", branch_scope=" + base::debug_quoted(params.branch_scope) + ", " +
            std::to_string(dates.value().object_types.size()) + " object_type(s), created_after=" +
            bound_text(dates.value().created_after) + ", created_before=" + bound_text(dates.value().created_before));
  if (!call.services().store) return make_err(mcp::rpc_error(mcp::kInternalError, "the store is not open"));

  const bool remote = call.remote();
  std::vector<std::string> warnings;
  std::string label;
  std::optional<ObjectKey> partition;
  EngineResult<engine::MemoryPage> page = engine::MemoryPage{};
  std::map<ObjectKey, int64_t> piece_days;
  std::optional<std::string> note;
  {
    auto guard = call.lock_with_deadline();
    if (!guard.ok()) return make_err(std::move(guard).error());
    const engine::Store& store = *guard.value();
    // Both "all_active" and a "current" call with no bound partition leave `partition` empty,
    // which means no single partition is chosen. Any other text must resolve to one or the call
    // fails.
    if (params.partition_scope == "current") {
      partition = call.bound_partition();
    } else if (params.partition_scope != "all_active") {
      auto resolved = engine::resolve_partition_scope(store.partitions(), params.partition_scope);
      if (!resolved.ok()) return make_err(engine_error_to_mcp_error(resolved.error()));
      partition = resolved.value().partition;
    }
    // The check can change the partition as well as refuse it, so its answer replaces the earlier
    // choice before anything is built from it.
    auto scoped = check_relay_scope_partition(&call.info(), "list_memories", params.partition_scope, partition, true);
    if (!scoped.ok()) return make_err(std::move(scoped).error());
    partition = scoped.value();
    // A remote caller who names a partition holding nothing but hidden sources gets the error for
    // an unknown partition, so the reply doesn't reveal that it exists.
    if (partition && remote && partition_only_hidden_sources(store, *partition, relay_hidden_source_tags(call, store))) {
      return make_err(unknown_partition_target_error(params.partition_scope, format_object_key(*partition)));
    }
    const auto& relay = call.relay_scope();
    // True only when no single partition was settled. "all_active" with an empty `partition` gives
    // true; once the scope check has narrowed the same call to one partition it gives false.
    const bool hide_partitions = !partition && (params.partition_scope == "all_active" ||
                                                params.partition_scope == "current" ||
                                                (relay && !relay->partitions.empty()));
    label = partition_scope_label(store, partition, hide_partitions);
    BranchFilterChoice branch = current_branch_filter(store.dir(), store.file_system(), params.branch_scope);
    // A branch problem doesn't stop the listing. The warning ends up in the reply's message and
    // makes the status degraded.
    if (branch.warning) warnings.push_back(std::move(*branch.warning));

    engine::RecallFilter filter;
    filter.created_after = dates.value().created_after;
    filter.created_before = dates.value().created_before;
    filter.branch_scope = std::move(branch.filter);
    filter.tags_any = params.tags;
    // Kept in the filter and not applied to a finished page, so the listing, the note for an empty
    // page and the edge trimming all work from the same hidden tags.
    filter.tags_none = relay_hidden_source_tags(call, store);
    filter.object_types = dates.value().object_types;
    filter.scope = recall_scope_of(scope.value());
    filter.partition = partition;

    std::optional<ObjectKey> cursor;
    // The key to continue after, in the text form that `next_cursor` has in the reply. One that
    // can't be parsed ends the call before anything is listed.
    if (params.after_key) {
      auto parsed = parse_object_key(*params.after_key);
      if (!parsed.ok()) return make_err(std::move(parsed).error());
      cursor = parsed.value();
    }
    EngineResult<std::set<ObjectKey>> hidden = std::set<ObjectKey>();
    // The set stays empty when one partition is listed, as there are then no others to leave out.
    if (hide_partitions) hidden = hidden_partition_set(call, store, true);
    if (!hidden.ok()) {
      // Handed on as the page's error, so that it is logged and converted in the same place as a
      // failed listing.
      page = make_err(std::move(hidden).error());
    } else {
      page = store.list_memories(filter, hidden.value(), params.limit, params.newest_first, cursor);
    }
    if (page.ok()) {
      std::vector<ObjectKey> keys;
      for (const engine::MemoryObject& memory : page.value().memories) keys.push_back(memory.key);
      store.note_access(keys);
      call.note_call_listing(keys.size(), partition);
      // Worked out here because it needs the store and the very filter that matched nothing.
      if (keys.empty()) {
        note = explain_no_results(call, store, filter, params.partition_scope, std::nullopt, hide_partitions);
      }
      // The days are looked up while the store is held and kept by key, for the rows that are
      // built after the guard has ended.
      for (const engine::MemoryObject& memory : page.value().memories) {
        if (auto day = piece_day(store, memory)) piece_days[memory.key] = *day;
      }
      // Edges to memories a remote call may not see are left out, judged
      // against the same view of the store as the page.
      if (remote && !filter.tags_none.empty()) {
        for (engine::MemoryObject& memory : page.value().memories) {
          std::erase_if(memory.edges,
                        [&](const engine::MemoryEdge& edge) { return store.has_any_tag(edge.key, filter.tags_none); });
        }
      }
    }
  }
  if (page.ok()) {
    call.diag("list_memories -> ok: " + std::to_string(page.value().memories.size()) + " item(s) (" +
              elapsed_text(Clock::now() - started) + ")");
  } else {
    call.diag("list_memories -> error: " + error_debug_text(engine_error_to_mcp_error(page.error())) + " (" +
              elapsed_text(Clock::now() - started) + ")");
    return make_err(engine_error_to_mcp_error(page.error()));
  }
  engine::MemoryPage& listed = page.value();

  catalogue::ListMemoriesResult out;
  for (const engine::MemoryObject& memory : listed.memories) {
    auto day = piece_days.find(memory.key);
    // A memory without an entry passes no day, so `memory_out` gets only the memory itself to go
    // by.
    out.memories.push_back(memory_out(memory, day == piece_days.end() ? std::nullopt : std::optional(day->second)));
  }
  out.partition_scope_resolved = std::move(label);
  // Taken from the page's `total`, not from the number of rows returned; the diagnostic line above
  // shows the row count.
  out.count = listed.total;
  if (listed.next_cursor) out.next_cursor = format_object_key(*listed.next_cursor);
  // Arguments the tool doesn't know are named back to the caller and do not fail the call.
  for (const auto& [name, value] : params.extra_arguments) out.ignored_params.push_back(name);
  out.message = join_notes(warnings);
  // Only warnings degrade the status. An empty page explains itself through `note` and can still
  // be ok.
  out.status = out.message ? catalogue::ToolStatus::kDegraded : catalogue::ToolStatus::kOk;
  out.note = std::move(note);
  return out;
}

}  // namespace tq::handlers
