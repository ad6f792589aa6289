// The daemon's record of MCP clients (`client_identity.json` in the store
// folder): whether client tokens are required, every client that has
// connected with the user's decision about it, and the digests of issued
// client tokens by label. The operations change the record in memory only;
// callers hold the daemon's lock over it and save after a change they want
// kept. load and save touch only that file (and its temporary copy).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "mcp/rpc.h"
#include "records/client_identity.h"

namespace tq::mcp {

// The fixed beginning of every client token.
inline constexpr std::string_view kClientTokenPrefix = "tqct_";
inline constexpr std::string_view kClientIdentityFileName = "client_identity.json";

// The record and its file form are the records module's; the operations
// on it are the connection layer's.
using records::Decision;
using records::KnownClient;
using records::decision_name;
std::optional<Decision> decision_from_name(std::string_view name);

enum class ObserveOutcome : uint8_t {
  kKnown = 0,    // known and not blocked
  kAdded = 1,    // new, recorded as pending
  kBlocked = 2,  // known and blocked
  kRefused = 3,  // new, turned away by the new-client limits
};

// require_tokens, known (in the order first recorded) and tokens (label ->
// SHA-256 hex of that label's token, in label order).
struct ClientIdentitySettings : records::ClientIdentitySettings {
  ClientIdentitySettings() = default;
  explicit ClientIdentitySettings(records::ClientIdentitySettings record)
      : records::ClientIdentitySettings(std::move(record)) {}

  // A missing file gives the defaults; an unreadable or invalid one the
  // error "couldn't read <path>: <error>" / "<path> is not valid JSON: <error>".
  static Result<ClientIdentitySettings, std::string> load(const std::filesystem::path& store_dir);
  // Writes the file through a uniquely named temporary file and a rename;
  // answers the error text on failure, leaving the old file as it was.
  Status<std::string> save(const std::filesystem::path& store_dir) const;

  ObserveOutcome observe(std::string_view name, const std::optional<std::string>& host_exe, uint64_t now_unix_ms);
  std::optional<Decision> decision_for(std::string_view name, const std::optional<std::string>& host_exe) const;
  // Every client with that name (and, with a host_exe, that program; an
  // empty host_exe means clients without one); true when any matched.
  bool set_decision(std::string_view name, const std::optional<std::string>& host_exe, Decision decision);
  // True when the client's label changed.
  bool set_token_label(std::string_view name, const std::optional<std::string>& host_exe,
                       const std::optional<std::string>& label);
  // A new token for the label (the prefix and 32 base-32 characters from 160
  // random bits of the system's random source); only its digest is kept.
  std::string mint_token(std::string_view label);
  std::optional<std::string> label_for_token(std::string_view token) const;
  bool token_is_known(std::string_view token) const { return label_for_token(token).has_value(); }
  bool revoke_token(std::string_view label);
  std::vector<std::string> token_labels() const;

  // The JSON form of the file, keys in the written order.
  Json to_json() const;
  static Json known_client_json(const KnownClient& client);
  // Reads the JSON form; the error is the reader's sentence.
  static Result<ClientIdentitySettings, std::string> from_json_text(std::string_view text);
};

// Index of the client that `name` and `host_exe` designate, or none: with a
// host_exe, the same name and program, else the same name without one;
// without a host_exe, a blocked client of that name, else one without a
// program.
std::optional<size_t> find_known_client(const std::vector<KnownClient>& known, std::string_view name,
                                        const std::optional<std::string>& host_exe);

// The daemon's one shared copy, behind its one lock. The lock is taken
// before any per-connection lock and held across the file write.
struct SharedClientIdentity {
  std::mutex mutex;
  ClientIdentitySettings settings;
  // Set when the file could be neither read nor set aside at start-up: it
  // is then never replaced, and every save answers this reason.
  std::optional<std::string> kept_unreadable;

  // Writes `changed` (the settings, or the copy about to replace them) to
  // the store folder's file; the caller holds the lock.
  Status<std::string> save(const std::filesystem::path& store_dir, const ClientIdentitySettings& changed) const;
};

// The daemon's start-up read. A missing file gives the defaults. A file
// that cannot be read is logged ("[tavelquorn] ignoring client settings:
// ...") and set aside as client_identity.json.corrupt-<n> before anything
// could replace it; since the settings it held are unknown, client tokens
// are then required until the user turns that off (client_settings), so an
// unreadable file never opens the daemon to every client.
std::shared_ptr<SharedClientIdentity> load_client_identity_at_start(const std::filesystem::path& store_dir);

}  // namespace tq::mcp
