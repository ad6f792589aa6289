// Every parameter and result record of the 29 tools, and the one list that
// ties each tool name to its records in registration order. The catalogue
// and the routing table are both built from TQ_TOOL_LIST.
#pragma once

#include "catalogue/forget_expand_records.h"
#include "catalogue/list_records.h"
#include "catalogue/live_records.h"
#include "catalogue/partition_records.h"
#include "catalogue/ping_diagnostics_records.h"
#include "catalogue/recall_params.h"
#include "catalogue/recall_results.h"
#include "catalogue/remember_records.h"
#include "catalogue/storage_secret_records.h"
#include "catalogue/usage_records.h"

// X(name, parameter record, result record), in registration order.
#define TQ_TOOL_LIST(X)                                                  \
  X(remember, RememberParams, RememberResult)                            \
  X(recall, RecallParams, RecallResult)                                  \
  X(list_memories, ListMemoriesParams, ListMemoriesResult)               \
  X(forget, ForgetParams, ForgetResult)                                  \
  X(expand, ExpandParams, ExpandResult)                                  \
  X(partition_list, PartitionListParams, PartitionListResult)            \
  X(partition_create, PartitionCreateParams, PartitionResult)            \
  X(launch, LaunchParams, LaunchResult)                                  \
  X(live_sites, LiveSitesParams, LiveCallResult)                         \
  X(live_site_publish, LiveSitePublishParams, LiveCallResult)            \
  X(live_site_preview, LiveSitePreviewParams, LiveCallResult)            \
  X(live_site_rollback, LiveSiteRollbackParams, LiveCallResult)          \
  X(live_site_stats, LiveSiteStatsParams, LiveCallResult)                \
  X(live_inbox, LiveInboxParams, LiveCallResult)                         \
  X(live_site_delete, LiveSiteDeleteParams, LiveCallResult)              \
  X(live_domain, LiveDomainParams, LiveCallResult)                       \
  X(live_domain_search, LiveDomainSearchParams, LiveCallResult)          \
  X(secret_request, SecretRequestParams, SecretRequestResult)            \
  X(secret_list, SecretListParams, SecretListResult)                     \
  X(storage_list, StorageListParams, LiveCallResult)                     \
  X(storage_save, StorageSaveParams, LiveCallResult)                     \
  X(storage_fetch, StorageFetchParams, StorageFetchResult)               \
  X(partition_rename, PartitionRenameParams, PartitionResult)            \
  X(partition_archive, PartitionArchiveParams, PartitionResult)          \
  X(partition_restore, PartitionRestoreParams, PartitionResult)          \
  X(partition_use, PartitionUseParams, PartitionUseResult)               \
  X(usage, UsageParams, UsageToolResult)                                 \
  X(diagnostics, DiagnosticsParams, DiagnosticsResult)                   \
  X(ping, PingParams, PingResult)

namespace tq::catalogue {

// One enumerator per row of TQ_TOOL_LIST, numbered by position from 0: remember is 0, recall 1 and
// ping 28. A row added in the middle renumbers the rows after it, so a stored number would change
// its meaning.
enum class ToolId : uint8_t {
// The tool's name becomes the enumerator itself, so it has to be a valid C++ identifier and appear
// in one row. The enum is scoped, which keeps names such as usage or expand out of the namespace.
// P and R go unused, but the list passes three arguments.
#define TQ_TOOL_ID(name, P, R) name,
  // Each row also yields explicit instantiations of the decoder and schema for its parameter
  // record, so no two rows may share one. Results may repeat, as LiveCallResult does, because
  // their writers and schemas come from TQ_RESULT_LIST; a new result record has to be added there
  // too.
  TQ_TOOL_LIST(TQ_TOOL_ID)
#undef TQ_TOOL_ID
};

// Written by hand, so it changes together with the rows: it is the last ToolId, ping at 28, plus
// one.
inline constexpr size_t kToolCount = 29;

}  // namespace tq::catalogue
