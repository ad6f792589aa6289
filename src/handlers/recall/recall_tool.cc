/*
 * Answers one recall call, from its raw arguments to the finished result. The arguments are
 * checked and the query embedded before the store is locked; then, under one hold, the partition
 * is resolved, the filter built and the first search stage run. Scoring either happens with the
 * lock released, followed by a second search under a new hold, or in place under the first hold.
 * Both ways meet in one pipeline output, which is cut by the relevance floor, collapsed per source
 * and stripped of hidden edges while the store is still held. The optional reasoning pass comes
 * after the last release, because it may block for many seconds.
 */
#include "handlers/recall/recall_tool.h"

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "catalogue/debug_text.h"
#include "engine/partitions/partition_scope.h"
#include "engine/recall_dates.h"
#include "engine/store_settings.h"
#include "fts/prompt_terms.h"
#include "handlers/access_rules.h"
#include "handlers/arg_checks.h"
#include "handlers/engine_error_map.h"
#include "handlers/recall/branch_filter.h"
#include "handlers/recall/empty_result_note.h"
#include "handlers/recall/query_embedding.h"
#include "handlers/recall/recall_hits.h"
#include "handlers/recall/recall_pipeline.h"
#include "handlers/result_helpers.h"
#include "handlers/status/hook_counters.h"
#include "handlers/visibility.h"
#include "ingest/backlink_bonus.h"
#include "mcp/tool_error.h"

namespace tq::handlers {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kHookClient = "tavelquorn_claude_code_hook";
// A yardstick for the hook counters, not a limit: count_hook_recall compares against it
// afterwards, and nothing here cuts a recall short.
constexpr auto kHookBudget = std::chrono::milliseconds(450);
// Room kept free below the embedder's token limit. With a limit of 512, a query of 480 tokens is
// embedded and one of 481 is searched by its words alone.
constexpr uint64_t kTokenMargin = 32;

// Drops the part below a microsecond and turns a negative duration into 0, which would otherwise
// wrap to a huge unsigned number.
uint64_t micros(Clock::duration d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return us < 0 ? 0 : static_cast<uint64_t>(us);
}

std::string elapsed_since(Clock::time_point start) {
  return elapsed_text(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start));
}

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. The two
// bytes C3 A9 count as one: C3 is counted, A9 is skipped.
size_t char_count(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// The store's counts of the query's words, by which the prompt hook tells a
// word that picks one memory out from a word many memories hold.
catalogue::WordDocumentsOut word_documents_of(const engine::Store& store, std::string_view query) {
  catalogue::WordDocumentsOut out;
  const std::vector<std::string> terms = fts::prompt_terms(query);
  const fts::WordCounts counts = store.word_counts(terms);
  out.documents = counts.documents;
  // Pairs words and counts by position, so word_counts has to return one count per term in the
  // order given.
  for (size_t i = 0; i < terms.size(); ++i) out.words.emplace(terms[i], counts.holding[i]);
  return out;
}

// The arguments once checked, in the order they are checked.
struct CheckedRecall {
  std::string query;
  Scope scope;
  std::optional<base::CivilDate> as_of;
  DateFilters dates;
};

// Stops at the first argument that fails, so a call with several bad arguments hears of the
// earliest in this order. It touches no store, so a bad call is turned away before any embedding
// or locking.
mcp::RpcResult<CheckedRecall> check_arguments(const catalogue::RecallParams& params) {
  CheckedRecall out;
  auto query = require_non_blank("query", params.query);
  if (!query.ok()) return make_err(std::move(query).error());
  out.query = std::move(query).value();
  if (auto k = check_limit("k", params.k); !k.ok()) return make_err(std::move(k).error());
  auto scope = parse_scope(params.scope);
  if (!scope.ok()) return make_err(std::move(scope).error());
  out.scope = std::move(scope).value();
  if (auto tags = validate_filter_tags(params.tags); !tags.ok()) return make_err(std::move(tags).error());
  if (params.as_of) {
    auto day = engine::parse_as_of_date(*params.as_of);
    if (!day.ok()) return make_err(mcp::invalid_params_error(std::move(day).error()));
    out.as_of = day.value();
  }
  auto dates = validate_date_filters(params.object_type, params.created_after, params.created_before);
  if (!dates.ok()) return make_err(std::move(dates).error());
  out.dates = std::move(dates).value();
  return out;
}

// The query goes into the line as a character count, not as text, and the tags likewise as a
// number.
std::string start_line(const catalogue::RecallParams& params, const CheckedRecall& checked) {
  using catalogue::debug_text;
  return "recall: " + std::to_string(char_count(checked.query)) + " char(s) query, k=" + std::to_string(params.k) +
         ", min_relevance=" + debug_text(params.min_relevance) + ", scope=" + scope_debug_text(checked.scope) + ", " +
         std::to_string(params.tags.size()) + " tag(s), partition_scope=" + debug_text(params.partition_scope) +
         ", branch_scope=" + debug_text(params.branch_scope) + ", reasoning=" + debug_text(params.reasoning) +
         ", widen=" + debug_text(params.widen) + ", verify=" + debug_text(params.verify) + ", " +
         std::to_string(checked.dates.object_types.size()) + " object_type(s), created_after=" +
         debug_text(checked.dates.created_after) + ", created_before=" + debug_text(checked.dates.created_before);
}

// The query vector; empty when the query is longer than the embedder takes
// (the search then runs on its words alone).
EngineResult<std::vector<float>> embed_query(const engine::SharedEmbedder& embedder, const std::string& query) {
  if (!embedder) return make_err(EngineError(EngineError::Kind::Embedding, "no embedding model is loaded"));
  auto tokens = embedder->count_document_tokens(query);
  if (!tokens.ok()) return make_err(std::move(tokens).error());
  const uint64_t limit = embedder->max_document_tokens();
  // A limit at or below the margin gives 0 rather than wrapping round, so a query with any token
  // at all then falls back to its words. The empty vector is a success and not an error.
  if (tokens.value() > (limit > kTokenMargin ? limit - kTokenMargin : 0)) return std::vector<float>{};
  return embed_query_checked(*embedder, query);
}

void count_hook_recall(Clock::time_point started) {
  HookBudgetCounters& counters = hook_budget_counters();
  const auto took = Clock::now() - started;
  counters.recalls.fetch_add(1);
  // Compared at full clock precision, while the slowest time is kept in whole milliseconds: a
  // recall of 450.4 ms counts as over budget and is recorded as 450.
  if (took > kHookBudget) counters.over_budget.fetch_add(1);
  const auto ms = static_cast<uint64_t>(std::max<int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  uint64_t slowest = counters.slowest_ms.load();
  // Raises the maximum without a lock. A failed exchange reloads `slowest`, so the loop tries
  // again or gives up: with 420 to record and 300 stored, another thread's 500 makes the test
  // false and 500 stays.
  while (ms > slowest && !counters.slowest_ms.compare_exchange_weak(slowest, ms)) {
  }
}

// A remote call never sees, through another hit's edges, a memory it may
// not see: an edge goes when its other end carries a hidden source-kind
// tag, every edge goes when the store has no filter index to tell. The ends
// to drop are read with the store held; they are dropped after.
struct HiddenEdgeEnds {
  bool every_edge = false;
  std::set<ObjectKey> ends;
};

void add_hidden_edge_ends(const engine::Store& store, const std::vector<std::string>& hidden,
                          const std::vector<engine::RecallCandidate>& candidates, HiddenEdgeEnds& out) {
  // Every edge is going anyway, so the tag lookups are skipped.
  if (out.every_edge) return;
  for (const engine::RecallCandidate& c : candidates) {
    for (const ranking::MemoryEdge& edge : c.edges) {
      if (store.has_any_tag(edge.key, hidden)) out.ends.insert(edge.key);
    }
  }
}

void drop_hidden_edges(const HiddenEdgeEnds& hidden, std::vector<engine::RecallCandidate>& hits) {
  for (engine::RecallCandidate& hit : hits) {
    std::erase_if(hit.edges, [&](const ranking::MemoryEdge& edge) {
      return hidden.every_edge || hidden.ends.contains(edge.key);
    });
  }
}

// The edge ends a remote call may not see among these candidates; none for
// a local call or when no source kind is hidden.
std::optional<HiddenEdgeEnds> hidden_edge_ends(const CallContext& call, const engine::Store& store,
                                               const std::vector<engine::RecallCandidate>& candidates) {
  if (!call.remote()) return std::nullopt;
  const std::vector<std::string> hidden = relay_hidden_source_tags(call, store);
  if (hidden.empty()) return std::nullopt;
  HiddenEdgeEnds out;
  // Without the filter index the tags of the other end cannot be looked up, so the edges all go,
  // at the price of losing harmless ones.
  out.every_edge = !store.properties().filter_index_built;
  add_hidden_edge_ends(store, hidden, candidates, out);
  return out;
}

}  // namespace

mcp::RpcResult<catalogue::RecallResult> recall(catalogue::RecallParams params, CallContext& call) {
  return recall_with_stages(std::move(params), call, nullptr, ReasoningBudget{});
}

mcp::RpcResult<catalogue::RecallResult> recall_with_stages(catalogue::RecallParams params, CallContext& call,
                                                           RecallStages* stages, const ReasoningBudget& budget) {
  RecallStages local_stages;
  // From here `st` refers to the caller's figures or to a local throwaway, so the writes below
  // need no null check.
  RecallStages& st = stages ? *stages : local_stages;
  std::vector<std::string> ignored;
  for (const auto& [name, value] : params.extra_arguments) ignored.push_back(name);
  // Starts the clock for the whole call: the latency figures, the hook counters and the reasoning
  // budget are all measured from here.
  const Clock::time_point started = Clock::now();

  auto checked_args = check_arguments(params);
  if (!checked_args.ok()) return make_err(std::move(checked_args).error());
  CheckedRecall checked = std::move(checked_args).value();
  if (call.server().diagnostics) call.diag(start_line(params, checked));
  // Has to come before the embedder is fetched, which goes through this pointer.
  if (!call.services().store) return make_err(mcp::rpc_error(mcp::kInternalError, "the store is not open"));

  // The query's vector, before the store is taken.
  const engine::SharedEmbedder& embedder = call.services().store->embedder();
  const Clock::time_point embed_started = Clock::now();
  EngineResult<std::vector<float>> embedded = std::vector<float>{};
  // Turns an exception from the embedder into a tool error. The store is not locked yet, so a slow
  // or failing embedding holds up no writer.
  try {
    embedded = embed_query(embedder, checked.query);
  } catch (const std::exception& failure) {
    return make_err(mcp::tool_error(mcp::kInternalError, mcp::ToolErrorCode::kInternal,
                                    std::string("recall: embedding worker thread failed to complete: ") +
                                        failure.what()));
  }
  if (!embedded.ok()) return make_err(engine_error_to_mcp_error(embedded.error()));
  st.embed_us = micros(Clock::now() - embed_started);

  RecallSearch search;
  search.query = checked.query;
  search.vector = std::move(embedded).value();
  search.k = params.k;
  search.collapse_sources = params.collapse_sources.value_or(true);
  search.dedupe_identical = params.dedupe_identical.value_or(true);
  search.as_of = checked.as_of;

  RecallClock clock;
  clock.started = started;
  clock.embed_us = st.embed_us;

  // The one read section: which partitions, the filter, and the store's
  // first stage with the reranker's request.
  const Clock::time_point asked = Clock::now();
  auto held = call.lock_with_deadline();
  // Added rather than assigned, because a call that scores outside the lock waits for the store
  // twice and reports the sum.
  clock.lock_wait += Clock::now() - asked;
  if (!held.ok()) return make_err(std::move(held).error());
  engine::StoreReadGuard guard = std::move(held).value();

  // Which partitions the call searches.
  const std::string& partition_scope = params.partition_scope;
  std::optional<ObjectKey> partition;
  if (partition_scope == "current") {
    // May be empty when the call has no bound partition; the call then searches across partitions,
    // much like "all_active".
    partition = call.bound_partition();
  } else if (partition_scope != "all_active") {
    auto resolved = engine::resolve_partition_scope(guard->partitions(), partition_scope);
    if (!resolved.ok()) return make_err(engine_error_to_mcp_error(resolved.error()));
    partition = resolved.value().partition;
  }
  auto allowed = check_relay_scope_partition(&call.info(), "recall", partition_scope, partition, true);
  if (!allowed.ok()) return make_err(std::move(allowed).error());
  // A remote caller naming a partition that holds nothing but hidden sources gets the same error
  // as for an unknown one, so the reply does not confirm that it exists.
  if (partition && call.remote() &&
      partition_only_hidden_sources(*guard, *partition, relay_hidden_source_tags(call, *guard))) {
    return make_err(unknown_partition_target_error(partition_scope, format_object_key(*partition)));
  }
  const auto& relay = call.relay_scope();
  // Naming one partition turns hiding off. "current" with a bound partition gives false, "current"
  // without one gives true, and "all_active" gives true.
  search.hide_partitions = !partition && (partition_scope == "all_active" || partition_scope == "current" ||
                                          (relay && !relay->partitions.empty()));
  // Taken as text while the store is held, since it goes into the result after the last release.
  const std::string scope_label = partition_scope_label(*guard, partition, search.hide_partitions);

  std::vector<std::string> warnings;
  BranchFilterChoice branch = current_branch_filter(guard->dir(), guard->file_system(), params.branch_scope);
  if (branch.warning) warnings.push_back(std::move(*branch.warning));

  engine::RecallFilter& filter = search.filter;
  filter.created_after = checked.dates.created_after;
  filter.created_before = checked.dates.created_before;
  filter.branch_scope = std::move(branch.filter);
  filter.tags_any = params.tags;
  // The same tags travel on with the filter to the reasoning pass, which excludes them as well.
  filter.tags_none = relay_hidden_source_tags(call, *guard);
  filter.object_types = checked.dates.object_types;
  if (params.folder && !params.folder->empty()) {
    std::string folder = *params.folder;
    // Folders are matched with forward slashes, so "src\base" is searched as "src/base". An empty
    // folder sets no filter.
    std::replace(folder.begin(), folder.end(), '\\', '/');
    filter.folder = std::move(folder);
  }
  filter.scope = recall_scope_of(checked.scope);
  filter.partition = partition;

  const bool hook = call.client_name() && *call.client_name() == kHookClient;
  const std::filesystem::path store_dir = call.server().store_dir ? *call.server().store_dir : guard->dir();

  const Clock::time_point section_started = Clock::now();
  auto searched = run_search_section(call, *guard, search, hook, st.embed_us);
  if (!searched.ok()) {
    if (call.server().diagnostics)
      call.diag("recall -> error: " + searched.error().to_string() + " (" + elapsed_since(started) + ")");
    // Failed searches count as hook recalls too. Calls turned away earlier, for bad arguments or a
    // lock not obtained, are not counted.
    if (hook) count_hook_recall(started);
    return make_err(engine_error_to_mcp_error(searched.error()));
  }
  SearchSection section = std::move(searched).value();

  // The reranker scores with the store let go, unless the call scores in
  // place (a relayed call, or scoring outside the lock switched off).
  const bool in_place = call.remote() || !guard->environment().settings.rerank_outside_lock;
  // Holds an error only because it needs some value; both branches below assign it before it is
  // read.
  EngineResult<PipelineOutput> piped = make_err(EngineError{});
  Clock::time_point closing_started;
  if (section.draft.ask && !in_place) {
    // At least 1, so that a section shorter than a microsecond does not read as 0, as if it had
    // not run.
    st.collect_us = std::max<uint64_t>(micros(Clock::now() - section_started), 1);
    // From here until the guard is taken again nothing may go through it. The scoring needs just
    // the section, which carries the passages with it.
    guard.release();
    const Clock::time_point scoring_started = Clock::now();
    std::optional<RerankAnswer> answer = score_search_section(section);
    clock.scoring_us = micros(Clock::now() - scoring_started);
    // The answer can be dereferenced because this branch runs only when the draft asks for
    // scoring. Query and passages go along so the second search can tell whether its own request
    // is still the same one.
    ScoredRequest scored{section.draft.query, section.draft.ask->passages, std::move(*answer)};
    // The store may have changed while it was let go (a hit forgotten, a
    // partition archived): the search is made again under the next hold,
    // which waits however long a writer keeps the store, so a finished
    // search never ends as store_busy, and takes the answer where its
    // request still stands.
    const Clock::time_point again = Clock::now();
    guard = call.lock_gated();
    clock.lock_wait += Clock::now() - again;
    // Set before the second search, so on this path pipeline_us covers that search as well as the
    // closing work.
    closing_started = Clock::now();
    piped = run_recall_pipeline(call, *guard, search, hook, clock, &scored);
  } else {
    std::optional<RerankAnswer> answer;
    if (section.draft.ask) {
      const Clock::time_point scoring_started = Clock::now();
      answer = score_search_section(section);
      // clock.scoring_us stays 0 on this path, so the time is added to the store's counters here.
      guard->rerank_counters().add_micros(micros(Clock::now() - scoring_started));
    }
    // The section is moved away here, so the scoring above must come first. A null answer means
    // the draft asked for none, and the unranked order is used.
    FinishedSearch finished = finish_search_section(std::move(section), answer ? &*answer : nullptr, search.k);
    closing_started = Clock::now();
    piped = close_search_section(call, *guard, search, std::move(finished), clock);
  }
  st.scoring_us = clock.scoring_us;
  st.pipeline_us = micros(Clock::now() - closing_started);
  st.lock_wait_us = micros(clock.lock_wait);
  if (call.server().diagnostics) {
    call.diag(piped.ok() ? "recall -> ok: " + std::to_string(piped.value().candidates.size()) + " hit(s) (" +
                               elapsed_since(started) + ")"
                         : "recall -> error: " + piped.error().to_string() + " (" + elapsed_since(started) + ")");
  }
  if (hook) count_hook_recall(started);
  if (!piped.ok()) return make_err(engine_error_to_mcp_error(piped.error()));
  PipelineOutput pipeline = std::move(piped).value();

  // The hits: the relevance floor, one hit per synced file, the edges a
  // remote call may not see.
  uint64_t found_before_floor = pipeline.candidates.size();
  std::optional<uint64_t> collapsed;
  {
    std::vector<engine::RecallCandidate>& hits = pipeline.candidates;
    // A hit at the floor stays; a floor that is not a number keeps everything.
    if (params.min_relevance) {
      const float floor = *params.min_relevance;
      std::erase_if(hits, [&](const engine::RecallCandidate& c) { return hit_relevance(c.distance) < floor; });
    }
    if (search.collapse_sources) {
      std::vector<HitSourceRef> refs;
      refs.reserve(hits.size());
      for (const engine::RecallCandidate& c : hits) {
        // A hit without provenance still gets an entry, an empty one, because the indexes returned
        // below are positions in this list and must match those in `hits`.
        refs.push_back(c.provenance ? HitSourceRef{c.provenance->connector_id, c.provenance->source_uri}
                                    : HitSourceRef{});
      }
      const CollapsedHits kept = collapse_source_hits(refs, static_cast<size_t>(search.k));
      std::vector<engine::RecallCandidate> one_per_file;
      one_per_file.reserve(kept.kept.size());
      // Each kept index must occur once, as its hit is moved out of the old list.
      for (size_t i : kept.kept) one_per_file.push_back(std::move(hits[i]));
      hits = std::move(one_per_file);
      // Adds the hits folded here to the chunks the search had already collapsed: 2 and 3 are
      // reported as 5, while a sum of 0 leaves the field unset.
      const uint64_t total = kept.folded + pipeline.collapsed_chunks;
      if (total > 0) collapsed = total;
    }
    // Runs on the hits that remain, so no lookups are spent on dropped ones, and before the guard
    // is released, because it reads tags from the store.
    if (auto ends = hidden_edge_ends(call, *guard, hits)) drop_hidden_edges(*ends, hits);
  }
  st.search = pipeline.timings;
  st.store_recall_us = pipeline.store_recall_us;
  std::vector<engine::RecallCandidate>& hits = pipeline.candidates;

  catalogue::RecallResult result;
  result.hits = build_recall_hits(hits, store_dir, pipeline.piece_days, call.services().vault_graphs.get());
  uint64_t folded = 0;
  // Summed after the floor and the collapsing, so it covers just the hits that are returned.
  for (const engine::RecallCandidate& c : hits) folded += c.folded;
  if (folded > 0) result.folded_identical = folded;
  result.collapsed_chunks = collapsed;

  if (!hits.empty()) {
    std::vector<ObjectKey> keys;
    keys.reserve(hits.size());
    for (const engine::RecallCandidate& c : hits) keys.push_back(c.key);
    // Only memories that reach the caller are marked as accessed; candidates cut by the floor or
    // collapsed away are not.
    guard->note_access(keys);
  } else {
    std::optional<BelowThreshold> below;
    // Set only when the call gave a floor, so without one the note is told of no threshold.
    if (params.min_relevance) below = BelowThreshold{found_before_floor, *params.min_relevance};
    result.note = explain_no_results(call, *guard, search.filter, partition_scope, below, search.hide_partitions);
  }
  // Counts over the whole store, so never for a relayed call, whose scope
  // may be narrower.
  if (hook && !call.remote()) result.word_documents = word_documents_of(*guard, search.query);
  // The last use of the store under this hold. The reasoning pass must start without it, or a
  // writer could be kept waiting for the whole pass.
  guard.release();

  result.partition_scope_resolved = scope_label;
  result.ignored_params = std::move(ignored);
  if (params.reasoning) {
    if (call.services().reasoning) {
      ReasoningStateReader reader(*call.services().reasoning);
      result.reasoning_status = reasoning_status_out(reader);
    } else {
      // Reported when reasoning is not set up, with the same reason that add_reasoning_answer
      // gives when it refuses such a call.
      result.reasoning_status = catalogue::ReasoningStatusOut{false, "off", "idle", "model_load_failed"};
    }
  }
  call.note_call_listing(result.hits.size(), partition);

  // With no hits there is nothing to reason over: the empty result's note
  // says why, and a pass would only spend the call's budget to say less.
  if (params.reasoning && !hits.empty()) {
    RecallReasoningJob job;
    job.query = search.query;
    job.filter = search.filter;
    // A copy, as the pass may outlive this call. These are the hits after floor, collapsing and
    // edge removal, so the model sees what the caller sees.
    job.hits = hits;
    job.hidden_partitions = pipeline.hidden_partitions;
    job.min_relevance = params.min_relevance;
    job.k = search.k;
    job.widen = params.widen;
    job.verify = params.verify;
    job.partition = partition;
    // The start of the whole call, not of the pass, so embedding, lock waits and scoring all use
    // up the reasoning budget.
    job.call_started = started;
    add_reasoning_answer(call, std::move(job), result, budget);
  }
  // Comes after the reasoning step so that it is handed a result whose reasoning fields are
  // already filled, along with any branch warning gathered earlier.
  reasoning_fallback_note(result, std::move(warnings));
  // Includes the wait for the reasoning pass, so it can far exceed the sum of the search stages.
  st.total_us = micros(Clock::now() - started);
  return result;
}

}  // namespace tq::handlers
