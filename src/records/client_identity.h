// client_identity.json in the store folder: whether client tokens are
// required, every MCP client that has connected with the user's decision
// about it, and the SHA-256 digests of client tokens by label (never the
// tokens themselves). Reads and writes that one file; the operations on the
// settings belong to their owner.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "records/json/json_read.h"

namespace tq::records {

enum class Decision { kPending, kAllowed, kBlocked };  // "pending", "allowed", "blocked"
std::string_view decision_name(Decision decision);

struct KnownClient {
  std::string name;  // as stored, at most 64 characters
  std::optional<std::string> host_exe;  // none matches any program
  uint64_t first_seen_unix_ms = 0;
  uint64_t last_seen_unix_ms = 0;
  Decision decision = Decision::kPending;
  std::optional<std::string> token_label;
  bool operator==(const KnownClient&) const = default;
};

struct ClientIdentitySettings {
  bool require_tokens = false;
  std::vector<KnownClient> known;  // in the order first recorded
  std::map<std::string, std::string> tokens;  // label -> lower-case hex SHA-256 of the token
  bool operator==(const ClientIdentitySettings&) const = default;
};

inline constexpr std::string_view kClientIdentityFile = "client_identity.json";

json::JsonResult<ClientIdentitySettings> read_client_identity_text(std::string_view bytes);
// Indented; keys require_tokens, known, tokens; each client's keys in
// declaration order with host_exe and token_label left out when none;
// tokens in label order.
std::string write_client_identity_text(const ClientIdentitySettings& settings);
// The settings of a store folder: the defaults when the file is missing;
// "<path>: <error>" when it cannot be read or does not read.
tq::Result<ClientIdentitySettings, std::string> load_client_identity(const std::filesystem::path& store_folder);
// Replaces the file through a temporary file and a rename; the error text on failure.
tq::Status<std::string> save_client_identity(const std::filesystem::path& store_folder,
                                             const ClientIdentitySettings& settings);

}  // namespace tq::records

namespace tq::records::json {
TQ_JSON_READ_DECLARE(Decision);
TQ_JSON_READ_DECLARE(KnownClient);
TQ_JSON_READ_DECLARE(ClientIdentitySettings);
}  // namespace tq::records::json
