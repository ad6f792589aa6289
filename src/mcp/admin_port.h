// The daemon's administration methods that live outside this module (the
// `tavelquorn/<verb>` methods of the store, sync and backup), and the sync
// thread's control handle, as the administration dispatcher reaches them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "mcp/request_context.h"
#include "mcp/rpc.h"

namespace tq::mcp {

class TavelQuornServer;

class AdminMethods {
 public:
  virtual ~AdminMethods() = default;
  // Whether `method` is one of its methods.
  virtual bool serves(std::string_view method) const = 0;
  // Runs a method it serves; the caller has already decided that this
  // connection may call it. Params absent count as an empty object.
  virtual boost::asio::awaitable<RpcResult<Json>> call(TavelQuornServer& server, std::string_view method,
                                                       const std::optional<Json>& params,
                                                       const RequestContext& request) = 0;
};

class SyncControl {
 public:
  virtual ~SyncControl() = default;
  // Sets the sync thread's wake flag and notifies it; the number of the
  // round that will answer it (its status's "round").
  virtual uint64_t wake() = 0;
  // A copy of its last published status object.
  virtual Json status() = 0;
};

}  // namespace tq::mcp
