// Records of the remember tool: its arguments (with the requested relation
// edges and the speaker), its answer and the similar memories it lists.
#pragma once

#include "catalogue/record_meta.h"
#include "catalogue/tool_status.h"

namespace tq::catalogue {

enum class Speaker : uint8_t { kUser, kAssistant };

TQ_WORD_ENUM(Speaker, "", "user", "assistant");

// One edge from the new memory to an existing one; also read from a
// two-element array [to, relation_type].
struct RelationParam {
  std::string to;
  std::string relation_type;
};

TQ_RECORD(RelationParam, kParams, "A link from the new memory to an existing one.")
TQ_FIELDS(TQ_FIELD(to).required().desc("The existing memory's key, as returned by `remember`/`recall`."),
          TQ_FIELD(relation_type).alias("type").required().desc("Also accepted as `type`."))

struct RememberParams {
  std::string text;
  std::vector<std::string> tags;
  std::optional<Speaker> speaker;
  std::optional<std::string> object_type;
  std::vector<RelationParam> relations;
  std::optional<std::string> supersedes;
  bool inferred = false;
  std::optional<std::string> partition;  // none: the bound partition, else the default one
  std::optional<float> similar_min_relevance;
  ExtraArguments extra_arguments;
};

TQ_RECORD(RememberParams, kParams, "")
TQ_FIELDS(TQ_FIELD(text).required().desc("The text to remember."),
          TQ_FIELD(tags).def_empty_list().desc("Optional tags to attach to this memory."),
          TQ_FIELD(speaker).desc("`user` for the user's own words, `assistant` for yours."),
          TQ_FIELD(object_type).def_null().desc("Optional free-text label for what kind of memory."),
          TQ_FIELD(relations).desc("Optional edges from this new memory to existing ones."),
          TQ_FIELD(supersedes).def_null()
              .desc("Optional: the key of an existing memory this one corrects or replaces."),
          TQ_FIELD(inferred).def(false)
              .desc("True for your own inference rather than something the user stated; hidden until reviewed."),
          TQ_FIELD(partition).def_null().desc("Partition to save into; see `partition_list`."),
          TQ_FIELD(similar_min_relevance).min(0.0).max(1.0).def_null()
              .desc("Optional cutoff on `similar[].relevance`."),
          TQ_FIELD(extra_arguments).extra())

struct RememberSimilarOut {
  std::string key;
  std::string text;
  float relevance = 0.0f;
};

TQ_RECORD(RememberSimilarOut, kResult, "")
TQ_FIELDS(TQ_FIELD(key), TQ_FIELD(text),
          TQ_FIELD(relevance).desc("Same scale as `RecallHitOut::relevance`, see its doc comment."))

struct RememberResult {
  std::string key;
  std::string partition;  // empty when the display name lookup failed
  std::string partition_id;
  std::vector<RememberSimilarOut> similar;
  std::vector<std::string> chunk_keys;  // two or more pieces only
  std::optional<std::string> suggested_forget;
  ToolStatus status = ToolStatus::kOk;
  std::optional<std::string> message;
  std::vector<std::string> ignored_params;
};

TQ_RECORD(RememberResult, kResult, "")
TQ_FIELDS(TQ_FIELD(key).desc("The new memory's key, pass this to `expand` or `forget` later."),
          TQ_FIELD(partition).desc("The partition () this memory was actually stamped."),
          TQ_FIELD(partition_id),
          TQ_FIELD(similar).desc("Up to 3 existing memories closest to the text just saved."),
          TQ_FIELD(chunk_keys).desc("Keys of every piece when long text was split; empty otherwise."),
          TQ_FIELD(suggested_forget).desc("Key of a near-exact duplicate you may `forget`."),
          TQ_FIELD(status).desc("\"ok\" or \"degraded\"; see `message`."),
          TQ_FIELD(message).desc("Set only when `status` isn't `\"ok\"`."),
          TQ_FIELD(ignored_params).omit_empty().desc("Arguments this tool does not have."))

// Appended to ignored_params when a tag beginning with "role:" was given.
inline constexpr std::string_view kRoleTagIgnored = "tags: role: (use speaker)";

}  // namespace tq::catalogue
