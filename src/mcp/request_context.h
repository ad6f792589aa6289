// What every request of a connection carries besides its method and
// params: its id, its `_meta`, and the connection's peer record (what the
// client said at initialize, and whether it has been admitted).
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "mcp/rpc.h"

namespace tq::mcp {

// The MCP layer's record of the client on one connection.
class PeerRecord {
 public:
  struct Snapshot {
    std::optional<std::string> client_name;
    std::optional<std::string> client_version;
    std::optional<std::string> requested_version;
    bool handshake_done = false;
    bool admitted = false;
  };

  Snapshot snapshot() const {
    std::lock_guard lock(mutex_);
    return state_;
  }
  // initialize succeeded: records the client and marks the handshake done
  // and the client admitted, replacing an earlier record.
  void record_initialize(std::optional<std::string> name, std::optional<std::string> version,
                         std::optional<std::string> requested_version) {
    std::lock_guard lock(mutex_);
    state_.client_name = std::move(name);
    state_.client_version = std::move(version);
    state_.requested_version = std::move(requested_version);
    state_.handshake_done = true;
    state_.admitted = true;
  }
  // A later initialize was refused: the connection is no longer admitted.
  void revoke_admission() {
    std::lock_guard lock(mutex_);
    state_.admitted = false;
  }
  bool admitted() const {
    std::lock_guard lock(mutex_);
    return state_.admitted;
  }

 private:
  mutable std::mutex mutex_;
  Snapshot state_;
};

struct RequestContext {
  Json id;
  // The request's params._meta, or null when it has none.
  const Json* meta = nullptr;
};

}  // namespace tq::mcp
