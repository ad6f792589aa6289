// What a tool handler gets besides its decoded parameters. A handler is a
// plain function (parameters, CallContext&) -> result record or tool error,
// run by the router on the daemon's blocking pool, so it may wait: for the
// store in one of three modes, for the models, for files. Through the
// context it reads who calls (the connection's role, the client, the relay
// scope and grant, the bound partition), reaches the daemon's store and
// models, fills the call's record (hit count, partition, time spent waiting
// for the store) and learns that the connection has ended. The connection's
// own state (its undo list, destructive-call windows, settings) stays on
// the server object, which the context names.
#pragma once

#include <chrono>
#include <filesystem>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/object_key.h"
#include "engine/shared_store.h"
#include "handlers/memory/vault_notes.h"
#include "handlers/status/daemon_facts.h"
#include "handlers/status/folder_counts.h"
#include "handlers/undo_list.h"
#include "mcp/call_info.h"
#include "mcp/rpc.h"
#include "mcp/server.h"
#include "reasoning/reasoning_state.h"

namespace tq::handlers {

class LiveTools;

// The daemon-wide things the handlers reach. The store carries the models
// its work uses (the embedder, the reranker once installed); recall's
// reasoning answers come from the reasoning state; the undo list keeps
// recent forgets.
// Any may be absent in a daemon that runs without it; a handler that needs
// one says so.
struct HandlerServices {
  std::shared_ptr<engine::SharedStore> store;
  std::shared_ptr<reasoning::ReasoningState> reasoning;
  std::shared_ptr<SharedUndoList> undo_list;
  std::shared_ptr<VaultGraphs> vault_graphs;
  // What the diagnostics report reads of the daemon's own parts.
  std::shared_ptr<DaemonFacts> daemon_facts;
  // Counts connected folders' files for every diagnostics call.
  std::shared_ptr<FolderCounter> folder_counter = std::make_shared<FolderCounter>();
  // The account folder, where the user key list lives.
  std::filesystem::path account_dir;
  // TavelQuorn Live (handlers/live/live_service.h), for the hosted-site,
  // storage and launch tools.
  std::shared_ptr<LiveTools> live;
};

class CallContext {
 public:
  CallContext(mcp::TavelQuornServer& server, mcp::CallInfo& info, const HandlerServices& services);

  // --- who calls
  // Over the relay: the call carries a grant, or the connection is remote.
  bool remote() const { return info_.is_remote(); }
  // The connection itself came over the relay (not just this call).
  bool remote_connection() const { return server_.remote; }
  const std::optional<std::string>& client_name() const { return info_.client_name; }
  const std::optional<mcp::RelayScope>& relay_scope() const { return info_.relay_scope; }
  const std::optional<std::string>& grant_id() const { return info_.grant_id; }
  // The connection's bound partition; none while the call's relay scope
  // names partitions.
  std::optional<ObjectKey> bound_partition() const;
  // partition_use: binds the connection to `partition` for its later calls.
  void bind_partition(const ObjectKey& partition);

  // --- the store, in the three modes a handler takes it. Each adds its wait
  // to the call's lock-wait total. Needs services().store.
  //
  // Exclusive, with `holder` registered (shown to calls that time out
  // meanwhile) until the guard is dropped; waits without limit.
  engine::HeldStoreGuard lock_store(std::string_view holder);
  // A short write run in the exclusive hold of a batch of writes that
  // other calls hand in at the same time, under `holder`; returns once the
  // groups it committed are on disk (engine/write_batches.h).
  EngineStatus write_in_batch(std::string_view holder, const engine::WriteBatches::Write& write);
  // Shared behind the writer gate; waits without limit.
  engine::StoreReadGuard lock_gated();
  // As lock_gated, but within the connection's read deadline (none when it
  // is 0); past it, store_busy naming the holder that keeps the store.
  mcp::RpcResult<engine::StoreReadGuard> lock_with_deadline();

  // --- the call's record, as the usage log and the slow-call line read it
  void note_call_listing(uint64_t hit_count, const std::optional<ObjectKey>& partition);
  void note_call_partition(const ObjectKey& partition);

  // --- the end of the connection: requested when its session ends, so a
  // long handler can stop early.
  std::stop_token stop_token() const { return server_.session_end.get_token(); }
  // Whole seconds since the daemon's start instant (the same for every
  // connection).
  uint64_t uptime_seconds() const;

  // "[tavelquorn diag] <note>" when the daemon's diagnostics switch is on.
  void diag(std::string_view note) const { server_.diag_note(note); }

  mcp::TavelQuornServer& server() const { return server_; }
  mcp::CallInfo& info() const { return info_; }
  const HandlerServices& services() const { return services_; }

 private:
  mcp::TavelQuornServer& server_;
  mcp::CallInfo& info_;
  const HandlerServices& services_;
};

}  // namespace tq::handlers
