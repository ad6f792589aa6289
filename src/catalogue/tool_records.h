// Every parameter and result record of the 29 tools, and the one list that
// ties each tool name to its records in registration order. The catalogue
// and the routing table are both built from TQ_TOOL_LIST, and the records'
// decoders, encoders and schemas are compiled once from it (tool_codecs_*.cc).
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

// X(result record): each result record of TQ_TOOL_LIST once. Several tools
// answer with the same record, and a record's encoder and schema can be
// compiled only once (tool_codecs_*.cc).
#define TQ_RESULT_LIST(X)   \
  X(RememberResult)         \
  X(RecallResult)           \
  X(ListMemoriesResult)     \
  X(ForgetResult)           \
  X(ExpandResult)           \
  X(PartitionListResult)    \
  X(PartitionResult)        \
  X(LaunchResult)           \
  X(LiveCallResult)         \
  X(SecretRequestResult)    \
  X(SecretListResult)       \
  X(StorageFetchResult)     \
  X(PartitionUseResult)     \
  X(UsageToolResult)        \
  X(DiagnosticsResult)      \
  X(PingResult)

namespace tq::catalogue {

namespace tool_records_detail {
template <class T, class... Listed>
inline constexpr bool kOneOf = (std::is_same_v<T, Listed> || ...);
#define TQ_RESULT_TYPE(R) , R
template <class T>
inline constexpr bool kListedResult = kOneOf<T TQ_RESULT_LIST(TQ_RESULT_TYPE)>;
#undef TQ_RESULT_TYPE
#define TQ_CHECK_RESULT(name, P, R) \
  static_assert(kListedResult<R>, #R " of tool " #name " is missing from TQ_RESULT_LIST");
TQ_TOOL_LIST(TQ_CHECK_RESULT)
#undef TQ_CHECK_RESULT
}  // namespace tool_records_detail

enum class ToolId : uint8_t {
#define TQ_TOOL_ID(name, P, R) name,
  TQ_TOOL_LIST(TQ_TOOL_ID)
#undef TQ_TOOL_ID
};

inline constexpr size_t kToolCount = 29;

// The tools' decoders, result writers and schemas are compiled once
// (tool_codecs_*.cc), not in every unit that decodes, answers or lists.
#define TQ_EXTERN_PARAMS_CODECS(name, P, R)                                      \
  extern template tq::Result<P, DecodeError> decode_record<P>(const Json&); \
  extern template std::shared_ptr<const Json> record_schema<P>();
#define TQ_EXTERN_RESULT_CODECS(R)                \
  extern template Json to_json<R>(const R&); \
  extern template std::shared_ptr<const Json> record_schema<R>();
TQ_TOOL_LIST(TQ_EXTERN_PARAMS_CODECS)
TQ_RESULT_LIST(TQ_EXTERN_RESULT_CODECS)
#undef TQ_EXTERN_PARAMS_CODECS
#undef TQ_EXTERN_RESULT_CODECS

}  // namespace tq::catalogue
