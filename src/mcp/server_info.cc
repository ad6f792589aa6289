/*
 * Builds the object that describes this server to a client, along with the instructions text
 * inside it. The text is kept as a table of separate sentences, which are joined on first use and
 * then held until the process ends. server_info() makes a fresh object at each call and copies the
 * joined text into it, so a caller may change its object without touching the shared text. Neither
 * function has to be called before the other.
 */
#include "mcp/server_info.h"

#include <string>

#include "base/version.h"
#include "mcp/protocol_versions.h"

namespace tq::mcp {
namespace {

// Each sentence stands alone; they are joined with one blank.
constexpr std::string_view kSentences[] = {
    "TavelQuorn: a local, persistent memory store, separate from Claude's own built-in memory, and not "
    "consulted automatically the way that is.",
    "Use it proactively, not only when explicitly told to 'remember' or 'recall' something: call recall "
    "before telling the user you don't know something about them, and call remember whenever they state a "
    "fact, preference, or decision worth keeping for a later conversation.",
    "recall already returns full text and provenance for every hit, so expand is only for looking up a "
    "specific key you already have (from an earlier remember or recall) without running a new search; "
    "forget deletes one.",
    "Both recall and list_memories take a scope ('all', 'user', 'connectors', or 'connector:<id>') and "
    "optional tags to narrow results; use scope: 'user' for 'what have you remembered about me', since a "
    "store's synced document chunks usually vastly outnumber someone's own explicit memories; use "
    "list_memories instead of recall when there's no specific query, just a scope to browse newest-first.",
    "Partitions organize memories (see partition_list).",
    "A new connection is unbound: its remember calls land in the \"unsorted\" catch-all unless they pass "
    "`partition`, partition_use was called this session (for where remember saves, a binding to "
    "\"unsorted\" counts as no binding), or their supersedes/relations targets all share a partition, and "
    "its recall searches every active partition.",
    "Every hit carries `source_date` (when its content happened: an import's own date, a leading [date] "
    "stamp, else the index time, see `source_date_kind`) beside `created_at` (when TavelQuorn indexed it).",
    "Resolve a relative date in a memory ('last week') against its `source_date`, not today, and when two "
    "memories state different values for the same fact, prefer the later `source_date` unless the user "
    "says otherwise.",
    "To correct an earlier memory, pass `supersedes` on remember instead of saving a second version.",
    "If remember returns `suggested_forget`, call forget on that key.",
    "diagnostics reports server health (version, store location, object count, uptime); optional, not "
    "needed for normal use.",
    "Maintenance (reclaiming space, refreshing the search codebook) runs on its own; there is no "
    "maintenance tool to call.",
    "relevance is not a calibrated confidence: even an exact restatement scores about 0.9 and scores "
    "cluster tightly, so judge a hit by whether its text answers the query and by how it compares with the "
    "other hits.",
    "min_relevance is off by default so a weak result set is still returned.",
};

// The blank goes in front of each sentence but the first, so "A." and "B." give "A. B." with none
// at either end. Table entries must be parted by commas: without one the compiler merges two
// neighbouring literals into a single entry, and no blank is put between them.
std::string join_sentences() {
  std::string text;
  for (std::string_view s : kSentences) {
    if (!text.empty()) text += ' ';
    text += s;
  }
  return text;
}

}  // namespace

std::string_view server_instructions() {
  // Static because the returned view points into this string; a plain local would leave the caller
  // with a dangling view. The language runs the initialisation once, even when several threads
  // make the first call together.
  static const std::string text = join_sentences();
  return text;
}

Json server_info() {
  Json info = Json::object();
  info["protocolVersion"] = std::string(kStatelessProtocolVersion);
  // The empty object announces tools without any of the optional sub-features, such as notices
  // that the tool list changed.
  info["capabilities"] = Json{{"tools", Json::object()}};
  info["serverInfo"] = Json{{"name", std::string(kServerName)}, {"version", std::string(kProductVersion)}};
  info["instructions"] = std::string(server_instructions());
  return info;
}

}  // namespace tq::mcp
