// The hosted storage tools: listing one folder of the person's private
// storage, saving a file to it (sent in the call, or read from this
// computer) and fetching one back (as text, as a download link, or written
// to this computer). Requests to the service go through live_frame.h; the
// file's bytes travel to and from the link the service hands out, with no
// credentials. Local files are read and written only where
// live_local_paths.h allows, and never for a relayed call. None touches the
// memory store.
#pragma once

#include "catalogue/live_records.h"
#include "catalogue/storage_secret_records.h"
#include "handlers/call_context.h"
#include "mcp/rpc.h"

namespace tq::handlers {

// The largest file saved or written to save_to, and the largest returned
// inline as text.
inline constexpr uint64_t kStorageFileLimit = 100ull * 1024 * 1024;
inline constexpr uint64_t kStorageInlineLimit = 256ull * 1024;

mcp::RpcResult<catalogue::LiveCallResult> storage_list(catalogue::StorageListParams params, CallContext& call);
mcp::RpcResult<catalogue::LiveCallResult> storage_save(catalogue::StorageSaveParams params, CallContext& call);
mcp::RpcResult<catalogue::StorageFetchResult> storage_fetch(catalogue::StorageFetchParams params, CallContext& call);

// A number in its shortest form that reads back exactly, never with an
// exponent, and without a decimal point when it is whole (0.25, 3, 0).
std::string shortest_number_text(double value);

}  // namespace tq::handlers
