/*
 * Answers two questions about a relayed request by joining what its meta and the server's fields
 * say with the grant files on disk. Each coroutine first settles the cases that need no file, then
 * runs the read on the blocking pool and resumes with the answer. The narrowing itself is left to
 * narrow_to_grant.
 */
#include "mcp/relay_grant_cap.h"

#include <string>

#include "mcp/blocking.h"
#include "state/relay_grants.h"

namespace tq::mcp {

boost::asio::awaitable<std::optional<RelayScope>> served_relay_scope(TavelQuornServer& server, const Json* meta) {
  std::optional<RelayScope> claimed = relay_scope_of_request(server.remote, meta);
  if (!server.remote) co_return claimed;
  const std::optional<std::string> grant = grant_id_of_request(server.remote, meta);
  if (!grant) co_return claimed;
  // A copy in the coroutine frame: the lambda captures it by reference, and the frame outlives the
  // awaited read.
  const std::optional<std::filesystem::path> store = server.store_dir;
  auto write_partitions = [&store, &grant]() -> std::optional<std::vector<std::string>> {
    // Without a folder there is no permission to read, and narrow_to_grant turns none into
    // read-only.
    if (!store) return std::nullopt;
    return state::relay_grant_write_partitions(*store, *grant);
  };
  const std::optional<std::vector<std::string>> allowed = co_await run_blocking(server.blocking_pool, write_partitions);
  co_return narrow_to_grant(std::move(claimed), allowed);
}

boost::asio::awaitable<bool> relay_grant_shut_out(TavelQuornServer& server, const std::optional<std::string>& grant) {
  if (!server.remote || !grant) co_return false;
  const std::optional<std::filesystem::path> store = server.store_dir;
  if (!store) co_return false;  // no folder, so no mark the person could have made
  auto disconnected = [&store, &grant] { return state::relay_grant_disconnected(*store, *grant); };
  co_return co_await run_blocking(server.blocking_pool, disconnected);
}

}  // namespace tq::mcp
