// RecallParams: the arguments of the recall tool, decoded by type only; the
// recall handler checks ranges, scopes and dates afterwards.
#pragma once

#include "catalogue/record_meta.h"

namespace tq::catalogue {

// Holds the arguments of a recall query until the handler has checked them. Scope, tags, folder,
// partition, branch, type and dates narrow what is searched, k and min_relevance limit what comes
// back, and reasoning adds an answer drawn from the hits. Decoding settles types and defaults; a
// malformed date or a k of 51 arrives here as sent, so code that reads the struct before those
// checks must not rely on its values.
struct RecallParams {
  std::string query;
  uint64_t k = 5;  // the handler accepts 1 to 50
  // None switches the cut-off off; a value drops hits below it, so 0.5 drops a hit at 0.49 and
  // keeps one at 0.5.
  std::optional<float> min_relevance;
  // Applied before ranking, so no places are lost to hits outside it: with k 5 and eight memories
  // in scope, up to five of those eight come back.
  std::string scope = "all";
  std::vector<std::string> tags;
  std::optional<std::string> folder;
  std::string partition_scope = "current";
  std::string branch_scope = "current";
  bool reasoning = false;
  // Like verify, it has meaning together with reasoning; the table accepts either one without it.
  bool widen = false;
  bool verify = false;
  // None counts as true, so read it with value_or(true); testing has_value() would treat an
  // explicit false as on.
  std::optional<bool> collapse_sources;  // none or true: merge a file's chunks
  std::optional<bool> dedupe_identical;  // none or true: fold identical passages
  std::optional<std::string> as_of;
  std::vector<std::string> object_type;
  std::optional<std::string> created_after;
  std::optional<std::string> created_before;
  ExtraArguments extra_arguments;
};

TQ_RECORD(RecallParams, kParams, "")
TQ_FIELDS(
    TQ_FIELD(query).required().desc("The search query."),
    TQ_FIELD(k).usize().min(1).max(50).def(5).desc("Maximum number of results to return."),
    TQ_FIELD(min_relevance).def_null().desc("Drop hits below this `relevance`; off by default."),
    TQ_FIELD(scope).def("all").desc("Restrict results to a subset of the store before ranking."),
    TQ_FIELD(tags).def_empty_list()
        .desc("Keep only results carrying at least one of these tags (case-sensitive, exact match)."),
    TQ_FIELD(folder).def_null().desc("Keep only notes under this folder of a connector."),
    TQ_FIELD(partition_scope).def("current").desc("Which partition(s) to search."),
    TQ_FIELD(branch_scope).def("current")
        .desc("Which git branch's synced chunks to search: \"current\" (default), \"all\", or a branch name."),
    TQ_FIELD(reasoning).def(false)
        .desc("Also ask the local reasoning model for a cited answer drawn from the hits (default false)."),
    TQ_FIELD(widen).def(false).desc("With `reasoning`, also reason over reworded queries and linked memories."),
    TQ_FIELD(verify).def(false)
        .desc("With `reasoning`, run two independent passes and keep only answers both agree on."),
    TQ_FIELD(collapse_sources).def_null()
        .desc("Merge the chunks of one synced file into its best chunk. Default true; pass false to see every chunk."),
    TQ_FIELD(dedupe_identical).def_null()
        .desc("Return a passage found word for word in several synced files once, listing the others in "
              "`also_in` (default true)."),
    TQ_FIELD(as_of).def_null().desc("Optional date the question is asked on, YYYY-MM-DD; today when omitted."),
    TQ_FIELD(object_type).string_or_list().def_empty_list()
        .desc("Keep only memories of this type: a string or a list of strings."),
    TQ_FIELD(created_after).def_null()
        .desc("Keep only memories written at or after this UTC date (YYYY-MM-DD) or RFC 3339\ntimestamp."),
    TQ_FIELD(created_before).def_null()
        .desc("Keep only memories written before this UTC date (YYYY-MM-DD) or RFC 3339 timestamp."),
    TQ_FIELD(extra_arguments).extra())

}  // namespace tq::catalogue
