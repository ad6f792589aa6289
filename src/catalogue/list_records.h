// Records of the list_memories tool: its arguments, its page of memories
// and MemoryOut, the memory view it shares with other results.
#pragma once

#include "catalogue/record_meta.h"
#include "catalogue/shared_records.h"
#include "catalogue/tool_status.h"

namespace tq::catalogue {

// Describes what the list_memories tool takes and gives back, each record being a plain struct
// followed by a table that names its members. ListMemoriesParams carries the filters, the sort
// order and the page position, and ListMemoriesResult holds one page of MemoryOut. Paging goes
// through the caller: next_cursor of one answer comes back as after_key of the next call. Argument
// defaults stand both in the struct and in the table, so a changed default has to be changed in
// both places.
struct ListMemoriesParams {
  std::string scope = "all";
  std::vector<std::string> tags;
  uint64_t limit = 20;  // the handler accepts 1 to 50
  bool newest_first = true;
  std::string partition_scope = "current";
  std::string branch_scope = "current";
  // None starts at the first page. The key replaces no other argument: a filter or newest_first
  // left out of the next call falls back to its default, so the caller has to repeat them to stay
  // in the same list.
  std::optional<std::string> after_key;
  // A single string or a list is accepted, and both are held as a vector, so readers have one
  // shape to handle; empty means no filter on type.
  std::vector<std::string> object_type;
  std::optional<std::string> created_after;
  // Exclusive, while created_after is inclusive, so ranges join without overlap: after March 1 and
  // before April 1 gives the whole of March, and the same date in both gives nothing.
  std::optional<std::string> created_before;
  ExtraArguments extra_arguments;
};

TQ_RECORD(ListMemoriesParams, kParams, "")
TQ_FIELDS(
    TQ_FIELD(scope).def("all").desc("Same syntax as `recall`'s `scope` - default `\"all\"`."),
    TQ_FIELD(tags).def_empty_list()
        .desc("Same as `recall`'s `tags` - keep only memories carrying at least one of these."),
    TQ_FIELD(limit).usize().min(1).max(50).def(20).desc("Maximum number of results."),
    TQ_FIELD(newest_first).def(true)
        .desc("`true` (default) lists newest-written first; `false` lists oldest-written first."),
    TQ_FIELD(partition_scope).def("current").desc("Which partition(s) to list."),
    TQ_FIELD(branch_scope).def("current").desc("Same syntax as `recall`'s `branch_scope` - default `\"current\"`."),
    TQ_FIELD(after_key).def_null().desc("Continue after this key: pass the previous page's `next_cursor`."),
    TQ_FIELD(object_type).string_or_list().def_empty_list()
        .desc("Keep only memories of this type: a string or a list of strings."),
    TQ_FIELD(created_after).def_null()
        .desc("UTC date (YYYY-MM-DD) or RFC 3339 time; keep memories at or after it."),
    TQ_FIELD(created_before).def_null().desc("UTC date (YYYY-MM-DD) or RFC 3339 time; keep memories before it."),
    TQ_FIELD(extra_arguments).extra())

struct MemoryOut {
  std::string key;
  std::string text;
  std::vector<std::string> tags;
  std::vector<std::string> heading_path;
  std::string source;  // "user" or "connector"
  std::optional<std::string> connector_id;
  std::optional<std::string> source_uri;
  std::string created_at;
  // Separate from created_at: a five-year-old document saved today is written today, but its
  // source_date can lie five years back. source_date_kind says how that date was found.
  std::string source_date;
  std::string source_date_kind;
  std::optional<std::string> object_type;
  bool pending = false;  // always false: pending memories are not listed
  bool authoritative = false;
  bool injection_flagged = false;
  // Left out of the written result when empty, so a client reads a missing edges key as no edges.
  std::vector<EdgeOut> edges;
  std::string partition;
  std::string partition_id;
  std::optional<std::string> branch_scope;
  std::optional<PieceOut> piece;
};

TQ_RECORD(MemoryOut, kResult, "")
TQ_FIELDS(
    TQ_FIELD(key),
    TQ_FIELD(text),
    TQ_FIELD(tags),
    TQ_FIELD(heading_path).desc("See `RecallHitOut::heading_path`."),
    TQ_FIELD(source).desc("`\"user\"` for something saved directly via `remember`."),
    TQ_FIELD(connector_id),
    TQ_FIELD(source_uri).desc("See `RecallHitOut::source_uri`, cite."),
    TQ_FIELD(created_at).desc("When this record was written, RFC 3339 UTC."),
    TQ_FIELD(source_date)
        .desc("When this record's content happened, RFC 3339 UTC; see `RecallHitOut::source_date`."),
    TQ_FIELD(source_date_kind).desc("How `source_date` was found: `\"source\"`, `\"stamp\"` or `\"indexed\"`."),
    TQ_FIELD(object_type).desc("`remember`'s `object_type` parameter, if one was set."),
    TQ_FIELD(pending).desc("Always false; pending memories are hidden."),
    TQ_FIELD(authoritative).desc("See `RecallHitOut::authoritative`."),
    TQ_FIELD(injection_flagged).desc("See `RecallHitOut::injection_flagged`."),
    TQ_FIELD(edges).omit_empty().desc("This memory's edges, both directions, see `EdgeOut`."),
    TQ_FIELD(partition).desc("See `RecallHitOut::partition`."),
    TQ_FIELD(partition_id).desc("See `RecallHitOut::partition_id`."),
    TQ_FIELD(branch_scope).desc("See `RecallHitOut::branch_scope`."),
    TQ_FIELD(piece).desc("Set for a piece of a split memory."))

struct ListMemoriesResult {
  std::vector<MemoryOut> memories;
  std::string partition_scope_resolved;
  // Not the size of this page: with limit 20 and 45 matches it is 45, while memories holds at most
  // 20.
  uint64_t count = 0;  // all matches over all pages
  std::optional<std::string> next_cursor;
  std::vector<std::string> ignored_params;
  ToolStatus status = ToolStatus::kOk;
  std::optional<std::string> message;
  std::optional<std::string> note;  // only when memories is empty
};

TQ_RECORD(ListMemoriesResult, kResult, "")
TQ_FIELDS(TQ_FIELD(memories),
          TQ_FIELD(partition_scope_resolved).desc("What `partition_scope` resolved to for this call."),
          TQ_FIELD(count).usize().desc("How many memories match this call's filters in total."),
          TQ_FIELD(next_cursor).desc("Pass this as `after_key` for the next page."),
          TQ_FIELD(ignored_params).omit_empty().desc("Arguments this tool does not have."),
          TQ_FIELD(status).desc("`\"ok\"`, or `\"degraded\"` when `branch_scope`."),
          TQ_FIELD(message).desc("Set only when `status` isn't `\"ok\"`."),
          TQ_FIELD(note).desc("Set only when `memories` is empty, see `RecallResult::note`."))

}  // namespace tq::catalogue
