// Small conversions the tool handlers share when they fill their result
// records: where a memory came from and which date it carries, edges, cut
// texts, the folding of hits from one source, the hit filters, the
// near-duplicate test of remember, short phrases and joined notes, and
// pieces of the hosted-site service's answers. Pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/object_key.h"
#include "catalogue/shared_records.h"
#include "mcp/rpc.h"
#include "ranking/memory_object.h"

namespace tq::handlers {

struct MemorySource {
  std::string source;  // "user" or "connector"
  std::optional<std::string> connector_id;
  std::optional<std::string> source_uri;
};
// `provenance`: the connector id and source URI of a synced memory.
MemorySource memory_source_fields(const std::optional<std::pair<std::string, std::string>>& provenance);

struct SourceDate {
  std::string date;  // RFC 3339 UTC
  std::string kind;  // "source", "stamp" or "indexed"
};
// The date of the first "src_date_ms:" tag when it is well formed, else the
// stamp's day, else the indexing time.
// `bracketed_day`: the day number of the date stamp at the start of the
// memory's text, when it has one.
SourceDate source_date_of(const std::vector<std::string>& tags, std::optional<int64_t> bracketed_day,
                          uint64_t created_unix_ms);

// The text cut at the largest character boundary within `limit` bytes, and
// whether it was cut.
std::pair<std::string_view, bool> truncate_at_char_boundary(std::string_view text, size_t limit);

// Which ranked hits stay when hits of one synced file are folded: the
// indexes kept (at most `limit`, in rank order) and how many were folded.
struct HitSourceRef {
  std::optional<std::string> connector_id;
  std::optional<std::string> source_uri;
};
struct CollapsedHits {
  std::vector<size_t> kept;
  size_t folded = 0;
};
CollapsedHits collapse_source_hits(const std::vector<HitSourceRef>& hits, size_t limit);

// A memory's edges as result records show them, one entry per edge in the
// given order: the other end's key text as `to`, the relation, "out" or "in"
// as the edge runs, and its stale flag.
std::vector<catalogue::EdgeOut> edges_out_for(const std::vector<ranking::MemoryEdge>& edges);

// Relevance of a vector distance d: 1 − d/2.
double relevance_of_distance(double d);
bool hit_passes_filters(double distance, std::optional<double> min_relevance, const ObjectKey& partition,
                        const std::set<ObjectKey>& skipped_partitions);

// A user memory of relevance 0.9 or more whose word set overlaps the new
// text's by at least 0.75 of their union.
bool is_near_duplicate(std::string_view new_text, std::string_view old_text, double relevance, bool user_memory);
bool any_tag_matches(const std::vector<std::string>& tags, const std::vector<std::string>& wanted);
// "1 memory", "0 memories", "3 memories".
std::string memories_phrase(uint64_t count);
// The notes joined with "; ", or none for no notes.
std::optional<std::string> join_notes(const std::vector<std::string>& notes);
// The answer's "summary" text, else the default.
std::string json_summary_or(const mcp::Json& answer, std::string fallback);
std::string hex_lower(std::string_view bytes);
// A duration as the diagnostic lines show it: "850ns", "12.3µs", "4.5ms",
// "1.25s" (at most three decimals, trailing zeros dropped).
std::string elapsed_text(std::chrono::nanoseconds elapsed);
// A tool error as the diagnostic lines show it:
// RpcError { code: -32602, message: "...", data: {...} }.
std::string error_debug_text(const mcp::RpcError& error);

}  // namespace tq::handlers
