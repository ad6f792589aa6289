// The answers the Account and Setup pages draw: which screen to show now
// (`account_state`, recomputed for every answer from account.json, the key
// store and the service, and never failing: every failure either ends in a
// screen or becomes its note), the details panel (each section failing on
// its own), the pairing and recovery views, and the sync the pages ask
// for. Answers are JSON objects whose keys keep the order the pages read.
// account_state may change the account folder through the flows it runs
// (a forgotten sign-in, retired keys, a rejoin, received or rotated vault
// keys, a recorded pairing fingerprint). Touches the network, the account
// folder, the local daemon and, read only, the store folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/account.h"
#include "base/result.h"

namespace tq::account_pages {

using PageAnswer = nlohmann::ordered_json;

// The screen to show now: "signed_out", "recovery", "pending", "removed",
// "first_device" or "active".
PageAnswer account_state(account::Account& account);

// {"stage": "details", "sync", "local_bytes", "snapshots", "apps",
// "this_device", "partitions", "teams"}; a section that fails is
// {"error": text}.
PageAnswer account_details(account::Account& account);

// The "pending" screen: this computer's six words (empty when they could not
// be worked out), the other active computers that could approve it and how
// long ago each was seen.
PageAnswer pairing_devices_view(account::Account& account, const std::vector<std::string>& words,
                                const std::optional<std::string>& note);
PageAnswer recovery_words_view(const std::vector<std::string>& words);
// The view with "message" set: appended, or replaced where it stands.
PageAnswer page_message(PageAnswer view, std::string_view text);

// Whole hours since an RFC 3339 time (0 under an hour or in the future),
// none when the text is no such time.
std::optional<int64_t> hours_since(std::string_view rfc3339, int64_t now_unix_seconds);

// The size of the files under a folder, at most 8 folder levels down,
// never following a link; folders that cannot be read add nothing. None
// when the folder itself cannot be read.
std::optional<uint64_t> folder_bytes(const std::filesystem::path& folder);

// Asks the daemon to sync now and waits for that round: up to 12 reads of
// its status, `pause` apart, stopping at "off", "unavailable" (no sync
// thread) or at the status of the
// round the request named (a daemon that names none: "error", "idle", or
// "ok" newer than before). The last status (null when that read failed)
// and whether it is that round's; fails only when the sync could not be
// asked for.
struct SyncWait {
  std::function<Result<nlohmann::ordered_json, std::string>(const std::string& method)> call;
  std::function<void(std::chrono::milliseconds)> pause;
};
SyncWait daemon_sync_wait();
struct AskedRound {
  nlohmann::ordered_json status;
  bool answered = false;  // false: the wait ran out on an earlier round's status
};
Result<AskedRound, std::string> sync_round_asked(const SyncWait& wait = daemon_sync_wait());
// sync_round_asked's status alone.
Result<nlohmann::ordered_json, std::string> sync_state(const SyncWait& wait = daemon_sync_wait());

}  // namespace tq::account_pages
