// Records of the six partition tools and PartitionOut, the one public view
// of a partition that every partition result and the diagnostics report
// carry.
#pragma once

#include "catalogue/record_meta.h"
#include "catalogue/tool_status.h"

namespace tq::catalogue {

// Gives the six partition tools their arguments and answers, with PartitionOut as the shared view
// of a partition. partition_list yields the ids that rename, archive and restore take back;
// partition_use takes a display name or a prefixed id instead. Results that hold one partition
// differ in shape: PartitionResult writes its fields inline, while PartitionUseResult nests them
// under partition. The tables can demand that an argument is present, but not that it names a
// partition other than the default one.
struct PartitionOut {
  std::string id;  // ULID text; the default partition's is 26 "0"
  std::string display_name;
  bool archived = false;
  bool is_default = false;
};

TQ_RECORD(PartitionOut, kResult, "One partition.")
TQ_FIELDS(TQ_FIELD(id), TQ_FIELD(display_name), TQ_FIELD(archived),
          TQ_FIELD(is_default).desc("The default partition; cannot be renamed, archived or restored."))

struct PartitionListParams {
  bool include_archived = false;
};

TQ_RECORD(PartitionListParams, kParams, "")
TQ_FIELDS(TQ_FIELD(include_archived).def(false)
              .desc("`false` (default) lists only active partitions; `true` also includes archived ones."))

struct PartitionListResult {
  std::vector<PartitionOut> partitions;
  // A full view rather than an index into partitions, so it can be read on its own even when the
  // list leaves archived partitions out.
  std::optional<PartitionOut> current;
  ToolStatus status = ToolStatus::kOk;
  std::optional<std::string> message;
};

TQ_RECORD(PartitionListResult, kResult, "")
TQ_FIELDS(TQ_FIELD(partitions),
          TQ_FIELD(current).desc("The partition `partition_scope: \"current\"` resolves to now."),
          TQ_FIELD(status).desc("Always `\"ok\"` today."),
          TQ_FIELD(message).desc("Set only when `status` isn't `\"ok\"`."))

// The partition's four fields stand inline, followed by status and message.
struct PartitionResult {
  PartitionOut partition;
  ToolStatus status = ToolStatus::kOk;
  std::optional<std::string> message;
};

// flatten() puts status and message beside id and display_name, so a member added to PartitionOut
// must not be called status or message.
TQ_RECORD(PartitionResult, kResult, "A partition plus `status`.")
TQ_FIELDS(TQ_FIELD(partition).flatten(),
          TQ_FIELD(status).desc("Always `\"ok\"` today."),
          TQ_FIELD(message).desc("Set only when `status` isn't `\"ok\"`."))

struct PartitionCreateParams {
  std::string display_name;
};

TQ_RECORD(PartitionCreateParams, kParams, "")
TQ_FIELDS(TQ_FIELD(display_name).required())

struct PartitionRenameParams {
  std::string id;
  std::string display_name;
};

TQ_RECORD(PartitionRenameParams, kParams, "")
TQ_FIELDS(TQ_FIELD(id).required().desc("The partition's id, as returned by `partition_list`/`partition_create`."),
          TQ_FIELD(display_name).required())

struct PartitionArchiveParams {
  std::string id;
};

TQ_RECORD(PartitionArchiveParams, kParams, "")
TQ_FIELDS(TQ_FIELD(id).required())

struct PartitionRestoreParams {
  std::string id;
};

TQ_RECORD(PartitionRestoreParams, kParams, "")
TQ_FIELDS(TQ_FIELD(id).required())

struct PartitionUseParams {
  // An id needs the id: prefix here, while rename, archive and restore take the bare 26-character
  // text; without the prefix the text stands for a display name.
  std::string partition;  // a display name or "id:<ulid>"
};

TQ_RECORD(PartitionUseParams, kParams, "")
TQ_FIELDS(TQ_FIELD(partition).required()
              .desc("Partition name or \"id:<ulid>\"; \"all\" and \"all_active\" are invalid."))

struct PartitionUseResult {
  PartitionOut partition;
  ToolStatus status = ToolStatus::kOk;
  std::optional<std::string> message;
};

TQ_RECORD(PartitionUseResult, kResult, "")
TQ_FIELDS(TQ_FIELD(partition),
          TQ_FIELD(status).desc("Always `\"ok\"` today."),
          TQ_FIELD(message).desc("Set only when `status` isn't `\"ok\"`."))

}  // namespace tq::catalogue
