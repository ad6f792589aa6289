/*
 * Turns the relay scope in a request's meta into a RelayScope, narrows it to what a grant may
 * write, and builds the refusals that quote it. The request-level readers share scope_value to
 * find the raw value and decode_relay_scope to check its shape. An empty partition list stands for
 * every partition throughout, so code that shortens a list must not let it become empty by
 * accident.
 */
#include "mcp/relay_scope.h"

#include <algorithm>
#include <array>

#include "mcp/tool_error.h"

namespace tq::mcp {
namespace {

// Matched by exact name, and a name absent here passes under a read-only scope. A new tool that
// writes or reaches the hosted-site service has to be added, with the array size raised to match.
constexpr std::array<std::string_view, 20> kReadOnlyRefused = {
    "remember",          "forget",           "launch",
    "partition_use",     "partition_create", "partition_rename",
    "partition_archive", "partition_restore", "live_sites",
    "live_site_publish", "live_site_preview", "live_site_rollback",
    "live_site_stats",   "live_inbox",       "live_site_delete",
    "live_domain",       "live_domain_search", "storage_list",
    "storage_save",      "storage_fetch",
};

// All or nothing: one item that is not a string makes the whole list unreadable rather than being
// dropped. An empty array is a valid, empty list.
std::optional<std::vector<std::string>> string_list(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const Json& item : value) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

const Json* scope_value(const Json* meta) {
  if (meta == nullptr || !meta->is_object()) return nullptr;
  auto it = meta->find(std::string(kMetaRelayScope));
  return it == meta->end() ? nullptr : &*it;
}

}  // namespace

std::optional<RelayScope> decode_relay_scope(const Json& value) {
  if (value.is_object()) {
    auto ro = value.find("read_only");
    auto parts = value.find("partitions");
    if (ro == value.end() || !ro->is_boolean() || parts == value.end()) return std::nullopt;
    auto list = string_list(*parts);
    if (!list) return std::nullopt;
    return RelayScope{ro->get<bool>(), std::move(*list)};
  }
  if (value.is_array()) {
    if (value.size() != 2 || !value[0].is_boolean()) return std::nullopt;
    auto list = string_list(value[1]);
    if (!list) return std::nullopt;
    return RelayScope{value[0].get<bool>(), std::move(*list)};
  }
  return std::nullopt;
}

bool refuses_tool(const RelayScope& scope, std::string_view tool) {
  if (!scope.read_only) return false;
  for (std::string_view name : kReadOnlyRefused) {
    if (name == tool) return true;
  }
  return false;
}

// None has several causes here: a local connection, no scope, an unreadable scope, or one that
// limits nothing. relay_scope_unreadable tells the unreadable case apart, so a caller must not
// take none alone as permission.
std::optional<RelayScope> relay_scope_of_request(bool remote, const Json* meta) {
  if (!remote) return std::nullopt;
  const Json* value = scope_value(meta);
  if (value == nullptr) return std::nullopt;
  auto scope = decode_relay_scope(*value);
  if (!scope) return std::nullopt;
  // For example [false, []] decodes well but restricts nothing, so it becomes none, while [true,
  // []] is kept as read-only over every partition.
  if (!scope->read_only && scope->partitions.empty()) return std::nullopt;
  return scope;
}

bool relay_scope_unreadable(bool remote, const Json* meta) {
  if (!remote) return false;
  // Missing meta counts as unreadable, but meta that is an object without the scope key does not.
  if (meta == nullptr || !meta->is_object()) return true;
  const Json* value = scope_value(meta);
  if (value == nullptr) return false;
  return !decode_relay_scope(*value).has_value();
}

std::optional<std::string> grant_id_of_request(bool remote, const Json* meta) {
  if (!remote) return std::nullopt;
  const Json* value = scope_value(meta);
  // The two-element array form has no place for a grant id, so only the object form can name one.
  if (value == nullptr || !value->is_object()) return std::nullopt;
  auto it = value->find("grant_id");
  if (it == value->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// With a claim of {false, [a, b]} and write partitions [b, c], the result is {false, [b]}. With
// write partitions [c] nothing overlaps, so the result is {true, [a, b]}: reading stays as claimed
// and writing is lost.
std::optional<RelayScope> narrow_to_grant(std::optional<RelayScope> claimed,
                                          const std::optional<std::vector<std::string>>& write_partitions) {
  const auto read_only_as_claimed = [&claimed]() {
    RelayScope capped;
    capped.read_only = true;
    // Moves the list out of the claim, so each use of this lambda has to return at once and not
    // read the claim again.
    if (claimed) capped.partitions = std::move(claimed->partitions);
    return capped;
  };
  if (!write_partitions) return read_only_as_claimed();
  if (write_partitions->empty()) return claimed;
  RelayScope served;
  served.read_only = claimed && claimed->read_only;
  // The claim names no partitions and so reaches all of them, which makes the grant's own list the
  // limit.
  if (!claimed || claimed->partitions.empty()) {
    served.partitions = *write_partitions;
    return served;
  }
  for (const std::string& p : claimed->partitions) {
    if (std::find(write_partitions->begin(), write_partitions->end(), p) != write_partitions->end()) {
      served.partitions.push_back(p);
    }
  }
  // An empty list would mean every partition: never wider than both.
  if (served.partitions.empty()) return read_only_as_claimed();
  return served;
}

RpcError read_only_connection_error(const RelayScope& scope, std::string message) {
  Json data = tool_error_data(ToolErrorCode::kRelayScope);
  data["read_only"] = scope.read_only;
  // Started as an array so that a scope without partitions is reported as [] and not as null.
  Json parts = Json::array();
  for (const std::string& p : scope.partitions) parts.push_back(p);
  data["partitions"] = std::move(parts);
  return rpc_error(kInvalidParams, std::move(message), std::move(data));
}

RpcError read_only_tool_error(const RelayScope& scope, std::string_view tool) {
  return read_only_connection_error(
      scope, "This connection is read-only; " + std::string(tool) +
                 " is not available. next: ask the owner to re-approve this app with write access in TavelQuorn > "
                 "Account > Connected apps.");
}

}  // namespace tq::mcp
