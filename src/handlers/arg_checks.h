// The checks a tool handler runs on its decoded arguments before any store
// work: memory keys, required texts, tags, ranges, the `scope` and forget
// `mode` words, date filters, backup destinations and hosted-site address
// names. Each gives the accepted (often normalised) value or a -32602 tool
// error naming the argument. Pure, except that the backup-destination check
// canonicalises existing folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/object_key.h"
#include "mcp/rpc.h"

namespace tq::handlers {

// A 26-character ULID text (lower case accepted) to its 16-byte key; errors
// are invalid_key: "not a valid key: invalid length" / "invalid character" /
// "not canonical".
mcp::RpcResult<ObjectKey> parse_object_key(std::string_view text);
// The 26 upper-case characters of a key.
std::string format_object_key(const ObjectKey& key);

// The text trimmed; empty_text "<name> must not be empty or whitespace-only".
mcp::RpcResult<std::string> require_non_blank(std::string_view name, std::string_view text);
// invalid_tag when a tag is empty after trimming.
mcp::RpcResult<bool> validate_tags(const std::vector<std::string>& tags);
// validate_tags, then the reserved marker "redacted:secret" refused.
mcp::RpcResult<bool> validate_filter_tags(const std::vector<std::string>& tags);

mcp::RpcResult<uint64_t> check_range(std::string_view name, uint64_t value, uint64_t lower, uint64_t upper);
// 1 to 50.
mcp::RpcResult<uint64_t> check_limit(std::string_view name, uint64_t value);
mcp::RpcResult<bool> check_similar_min_relevance(std::optional<float> value);

// The `scope` of recall and list_memories.
struct Scope {
  enum class Kind { kAll, kUser, kConnectors, kConnector };
  Kind kind = Kind::kAll;
  std::string connector_id;
  bool operator==(const Scope&) const = default;
};
mcp::RpcResult<Scope> parse_scope(std::string_view text);
// All, User, Connectors, or Connector("<id>") with the id quoted and escaped.
std::string scope_debug_text(const Scope& scope);

enum class ForgetMode { kRevert, kChain, kObject };
// Absent is revert.
mcp::RpcResult<ForgetMode> parse_forget_mode(const std::optional<std::string>& mode);

struct DateFilters {
  std::optional<uint64_t> created_after;
  std::vector<std::string> object_types;
  std::optional<uint64_t> created_before;
};
mcp::RpcResult<DateFilters> validate_date_filters(const std::vector<std::string>& object_types,
                                                  const std::optional<std::string>& created_after,
                                                  const std::optional<std::string>& created_before);

// None when the destination is acceptable, else the refusal text.
std::optional<std::string> check_backup_destination(const std::filesystem::path& destination,
                                                    const std::optional<std::filesystem::path>& store_dir,
                                                    const std::optional<std::filesystem::path>& backup_dir);
// The canonical form of the longest existing prefix, with the rest appended.
std::filesystem::path canonicalize_lenient(const std::filesystem::path& path);
// Component-wise prefix test of two canonical paths (a path starts with
// itself).
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& prefix);

// A hosted site's address name from a name or a whole address under
// `site_domain`; invalid_params "<name> must be a site's address name, like
// maple-kitchen (see live_sites)".
mcp::RpcResult<std::string> site_url_for(std::string_view name, std::string_view text, std::string_view site_domain);
// Percent-encoding for a path segment or query value (unreserved bytes kept).
std::string url_encode_component(std::string_view text);

// {"anyOf": [{"type": "string"}, {"type": "array", "items": {"type": "string"}}]}
mcp::Json string_or_list_schema();

std::string default_scope();            // "all"
std::string default_partition_scope();  // "current"
std::string default_auto();             // "auto"

}  // namespace tq::handlers
