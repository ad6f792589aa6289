/*
 * Builds the sentence by elimination, from the broadest cause to the narrowest, and returns at the
 * first one that fits. It first counts what the call may see, then tests for an empty store, a
 * relevance cut, default hiding and archived partitions, and ends by lifting the call's filters
 * one at a time. Two hidden sets run through it: the partitions the call may never see, and that
 * set widened by archived ones when the call leaves those out. The order matters, because later
 * sentences rely on the earlier causes being ruled out.
 */
#include "handlers/recall/empty_result_note.h"

#include <charconv>
#include <set>
#include <vector>

#include "base/text.h"
#include "handlers/result_helpers.h"
#include "handlers/visibility.h"
#include "ingest/watch_bookkeeping.h"

namespace tq::handlers {
namespace {

using Partitions = std::set<ObjectKey>;

// The shortest decimal that reads back as the same 32-bit value.
std::string shortest_float(float value) {
  // to_chars writes no terminating zero, so the string is built from the returned end. Formatting
  // the float itself shows 0.3 as "0.3"; widened to double first it would read
  // 0.30000001192092896.
  char text[32];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  return ec == std::errc() ? std::string(text, end) : std::string("?");
}

// An empty result means the count failed, which callers must keep apart from a real zero: a failed
// count may not be reported as "nothing there".
std::optional<uint64_t> count_matches(const engine::Store& store, const engine::RecallFilter& filter,
                                      const Partitions& hidden) {
  auto counted = store.filter_index_count(filter, hidden);
  if (!counted.ok()) return std::nullopt;
  return counted.value();
}

// One note per filter whose lifting alone finds memories, in a fixed order.
std::vector<std::string> relaxation_notes(const engine::Store& store, const engine::RecallFilter& filter,
                                          const Partitions& hidden) {
  std::vector<std::string> notes;
  // Zero and failed counts both add no note, so a note appears only for a lift that is known to
  // help.
  const auto note_if_found = [&](const engine::RecallFilter& relaxed, std::string_view label) {
    const std::optional<uint64_t> n = count_matches(store, relaxed, hidden);
    if (n && *n > 0) notes.push_back(std::to_string(*n) + " match with " + std::string(label));
  };
  // Each block relaxes a fresh copy of the original filter, so lifts never add up. If tags and
  // dates each exclude the same memory, neither lift alone finds it and no note is added. The
  // hidden partitions and tags_none stay in force throughout, so lifting the partition filter
  // cannot count what the call may not see.
  if (filter.partition) {
    engine::RecallFilter relaxed = filter;
    relaxed.partition.reset();
    note_if_found(relaxed, "partition_scope: \"all\"");
  }
  if (!std::holds_alternative<engine::ScopeAll>(filter.scope)) {
    engine::RecallFilter relaxed = filter;
    relaxed.scope = engine::ScopeAll{};
    note_if_found(relaxed, "scope: \"all\"");
  }
  if (!filter.tags_any.empty()) {
    engine::RecallFilter relaxed = filter;
    relaxed.tags_any.clear();
    note_if_found(relaxed, "no `tags` filter");
  }
  if (!std::holds_alternative<engine::BranchAll>(filter.branch_scope)) {
    engine::RecallFilter relaxed = filter;
    relaxed.branch_scope = engine::BranchAll{};
    note_if_found(relaxed, "branch_scope: \"all\"");
  }
  if (!filter.object_types.empty()) {
    engine::RecallFilter relaxed = filter;
    relaxed.object_types.clear();
    note_if_found(relaxed, "no `object_type` filter");
  }
  // The two date bounds count as one filter and are dropped together, giving at most one note.
  if (filter.created_after || filter.created_before) {
    engine::RecallFilter relaxed = filter;
    relaxed.created_after.reset();
    relaxed.created_before.reset();
    note_if_found(relaxed, "the created_after/created_before dates dropped");
  }
  return notes;
}

// The nil partition gets its fixed name without a lookup. For another partition whose record is
// missing or unreadable, the arrow and name are left out and the caller's own text stands alone.
std::string scope_description(const engine::Store& store, const engine::RecallFilter& filter,
                              std::string_view partition_scope, bool hide_partitions) {
  if (filter.partition) {
    std::optional<std::string> name;
    if (filter.partition->is_nil()) {
      name = std::string(engine::kDefaultPartitionName);
    } else if (auto meta = store.partitions().meta(*filter.partition); meta.ok() && meta.value()) {
      name = meta.value()->display_name;
    }
    std::string text = "partition_scope " + base::debug_quoted(partition_scope);
    if (name) text += " \u2192 partition " + base::debug_quoted(*name);
    return text;
  }
  return hide_partitions ? "every active partition" : "every partition";
}

}  // namespace

std::string explain_no_results(const CallContext& call, const engine::Store& store,
                               const engine::RecallFilter& filter, std::string_view partition_scope,
                               const std::optional<BelowThreshold>& below, bool hide_partitions) {
  // What the call may see at all, and the partitions it never sees.
  const bool scoped = call.remote() || call.relay_scope().has_value();
  uint64_t visible = 0;
  Partitions base_hidden;
  if (!scoped) {
    visible = store.entry_counts().live_memories;
  } else {
    // With false the set holds only what the call may never see; archived partitions join it
    // further down. If it cannot be built, the vague sentence is returned, since any number could
    // reveal memories outside the call's view.
    auto hidden = hidden_partition_set(call, store, false);
    if (!hidden.ok()) return "none matched this call";
    base_hidden = std::move(hidden).value();
    // A filter with nothing but the hidden source tags: its count is the call's whole visible
    // store, before any of the caller's own filters.
    engine::RecallFilter kinds_only;
    kinds_only.tags_none = relay_hidden_source_tags(call, store);
    const std::optional<uint64_t> n = count_matches(store, kinds_only, base_hidden);
    if (!n) return "none matched this call";
    visible = *n;
  }

  // Past this block visible is above zero, so the later sentences can speak of a total. The
  // connector count tells a store that was never fed from one whose sources have not synced yet.
  if (visible == 0) {
    auto registry = ingest::load_connector_registry(store.dir(), store.file_system());
    if (!registry.ok()) {
      return "store has 0 memories (and its connector registry couldn't be read); there is nothing to find";
    }
    uint64_t connectors = 0;
    for (const state::ConnectorEntry& entry : registry.value().connectors) {
      // A remote call does not count what only the hidden kinds read.
      if (!scoped || !entry.kind) ++connectors;
    }
    if (connectors > 0) {
      return "store has 0 memories and " + std::to_string(connectors) +
             " connector(s); nothing has been saved with `remember`, and no connector has synced anything yet (a "
             "newly added folder may still be doing its first sync)";
    }
    return "store has 0 memories and 0 connectors; nothing has been saved with `remember` or synced from a folder "
           "yet, so there is nothing to find";
  }

  // Tested before the filter index is needed, so this answer is available even when that index is
  // not built.
  if (below && below->hits > 0) {
    return std::to_string(below->hits) + " hit(s) were found, but every one fell below min_relevance " +
           shortest_float(below->min_relevance) + "; retry without min_relevance to see them";
  }

  // If the wider set cannot be read, the base set stays in use; both sizes are then equal and the
  // archived test below is skipped.
  Partitions active_hidden = base_hidden;
  if (hide_partitions) {
    auto hidden = hidden_partition_set(call, store, true);
    if (hidden.ok()) active_hidden = std::move(hidden).value();
  }

  const std::string total = memories_phrase(visible);
  // Every sentence after this one rests on counts from the filter index, so without it the
  // explanation stops at the total.
  if (!store.properties().filter_index_built) return "store has " + total + ", but none matched this call";

  // The index applies the same filters and hidden partitions as the call. A count above zero
  // although nothing came back means that the filters were not what removed the memories.
  const std::optional<uint64_t> matching = count_matches(store, filter, active_hidden);
  if (matching && *matching > 0) {
    return std::to_string(*matching) + " of this store's " + total +
           " match this call's filters, but none were returned; they're all hidden by default (unreviewed "
           "`inferred: true` saves, or superseded by a newer memory); `expand` still reaches them by key";
  }

  // A larger set means that hiding added partitions. Counting again with only the base set hidden
  // brings those back: 0 matches before and 4 now means that the 4 lie in the added partitions.
  if (active_hidden.size() > base_hidden.size()) {
    const std::optional<uint64_t> archived = count_matches(store, filter, base_hidden);
    if (archived && *archived > 0) {
      return "store has " + total + "; " + std::to_string(*archived) +
             " match this call's filters, but only in archived partitions, which this call's scope (every active "
             "partition) leaves out; retry with partition_scope: \"all\" to include archived partitions";
    }
  }

  std::string text = "store has " + total + ", but none match this call's filters (" +
                     scope_description(store, filter, partition_scope, hide_partitions) + ")";
  const std::vector<std::string> notes = relaxation_notes(store, filter, active_hidden);
  if (!notes.empty()) {
    text += "; ";
    // Notes are joined by commas after one semicolon, as in "; 5 match with scope: "all", 3 match
    // with no `tags` filter".
    for (size_t i = 0; i < notes.size(); ++i) text += (i ? ", " : "") + notes[i];
  }
  return text;
}

}  // namespace tq::handlers
