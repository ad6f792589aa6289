/*
 * Works out, from a call's CallInfo and relay scope, whether a tool may go ahead, and builds the
 * error it gets otherwise. The partition check turns the scope's texts into a set of keys and
 * resolves the call's target against it, giving back the partition to work in. The file and launch
 * checks ask first whether the call is remote, so a local call passes at once; for them an empty
 * optional means "go ahead". Nothing is kept between calls.
 */
#include "handlers/access_rules.h"

#include "handlers/arg_checks.h"
#include "handlers/engine_error_map.h"
#include "mcp/tool_error.h"

namespace tq::handlers {

// Texts that fail to parse are dropped without an error, and two spellings of one key, such as
// upper and lower case, collapse into one entry, so the set can be smaller than the list.
std::set<ObjectKey> partition_id_set(const std::vector<std::string>& partitions) {
  std::set<ObjectKey> ids;
  for (const std::string& text : partitions) {
    auto key = parse_object_key(text);
    if (key.ok()) ids.insert(key.value());
  }
  return ids;
}

mcp::RpcError read_only_action_error(const mcp::RelayScope& scope, std::string_view tool, std::string_view asked) {
  return mcp::read_only_connection_error(
      scope, "This connection may only reach " + std::to_string(scope.partitions.size()) + " partition(s); " +
                 std::string(tool) + " asked for " + std::string(asked) +
                 ". next: call partition_list to see what is allowed.");
}

mcp::RpcError partition_use_unavailable_error(const mcp::RelayScope& scope) {
  return mcp::read_only_connection_error(
      scope,
      "This connection is limited to named partitions, so partition_use is not available; remember and recall "
      "already default to the allowed partition. next: pass `partition` or `partition_scope` by name on each call.");
}

mcp::RpcResult<std::optional<ObjectKey>> check_relay_scope_partition(const mcp::CallInfo* info, std::string_view tool,
                                                                     std::string_view asked,
                                                                     const std::optional<ObjectKey>& target,
                                                                     bool allow_no_target) {
  const std::optional<mcp::RelayScope> scope = mcp::current_relay_scope(info);
  // An empty partition list means "no limit", not "nothing allowed": the target passes through
  // unchanged, even when it is none.
  if (!scope || scope->partitions.empty()) return target;
  // A list whose texts all fail to parse still counts as a limit: `allowed` is then empty and
  // every target is refused.
  const std::set<ObjectKey> allowed = partition_id_set(scope->partitions);
  if (target) {
    if (allowed.count(*target)) return target;
    // Both branches answer as for an unknown partition, so a refusal doesn't tell the caller that
    // the id exists outside its scope.
    if (tool == "partition_rename" || tool == "partition_archive" || tool == "partition_restore") {
      return make_err(unknown_partition_id_error(format_object_key(*target)));
    }
    return make_err(unknown_partition_target_error(asked, format_object_key(*target)));
  }
  if (allow_no_target) return std::optional<ObjectKey>();
  // With one allowed key the choice is unambiguous and it becomes the default; with two, the
  // caller must name one and gets the error below.
  if (allowed.size() == 1) return std::optional<ObjectKey>(*allowed.begin());
  return make_err(read_only_action_error(*scope, tool, asked));
}

mcp::RpcError local_only_error(std::string_view tool) {
  return mcp::error_with_code("keys_local_only",
                              std::string(tool) + " is only available to an app on the same computer as TavelQuorn.");
}

std::optional<mcp::RpcError> check_local_file_allowed(const mcp::CallInfo* info, std::string_view tool,
                                                      std::string_view argument) {
  if (!mcp::call_is_remote(info)) return std::nullopt;
  return mcp::error_with_code("live_local_file_not_relayed",
                              std::string(tool) + " through the relay can't use `" + std::string(argument) +
                                  "`: a hosted app can't reach files on this computer. next: send the content directly "
                             "instead.");
}

std::optional<mcp::RpcError> check_launch_allowed(const mcp::CallInfo* info, bool names_folder) {
  if (!mcp::call_is_remote(info)) return std::nullopt;
  const auto scope = mcp::current_relay_scope(info);
  // Tested before the folder rule, so a read-only caller that passes a folder hears about its
  // access first, not about an argument whose change wouldn't help.
  if (scope && scope->read_only) {
    return mcp::error_with_code("live_read_only",
                                "launch is not available to a read-only connection. next: allow this app to save in "
                                "TavelQuorn's Account window, or publish from an app on this computer.");
  }
  if (names_folder) {
    return mcp::error_with_code("live_folder_not_relayed",
                                "launch through the relay takes `files`, not `folder`: a hosted app can't read folders "
                                "on this computer. next: pass the site's files (path and content) instead.");
  }
  return std::nullopt;
}

std::optional<std::chrono::steady_clock::duration> time_left_until(std::chrono::steady_clock::time_point deadline) {
  // The clock is read once for both the test and the subtraction, so a returned duration is above
  // zero; a deadline equal to now counts as passed.
  const auto now = std::chrono::steady_clock::now();
  if (deadline <= now) return std::nullopt;
  return deadline - now;
}

}  // namespace tq::handlers
