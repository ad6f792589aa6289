// The account's personal sync stream as the round meets it: pulling the
// entries other computers appended after the round's position (each one
// checked against the chain, the verified roster and its signature, and its
// batch downloaded and opened, except the entries before a base that the
// pull can skip to), or telling the round that the account's history must
// start again; uploading one batch (sealed, stored, then appended as a
// signed entry); and asking whether a new base is due. Neither the position
// nor sync_seen.json is written here: the round's store steps record what
// it applied or pushed. Every request is signed with this computer's device
// key. Touches the network, the key store and account.json (through the key
// and roster refreshes of the account layer); keeps one process-wide mark,
// the time a base last came out too large.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/account.h"
#include "account/account_error.h"
#include "account/key_derivation.h"
#include "account/roster.h"
#include "base/result.h"
#include "crypto/bytes.h"
#include "crypto/sha256.h"
#include "sync/sync_position.h"
#include "workers/worker_pool.h"

namespace tq::sync_client {

// A base is due after this many entries, or after more bytes than the last
// base's size, with this floor.
inline constexpr int64_t kBaseDueEntries = 200;
inline constexpr int64_t kBaseDueBytesFloor = 4'194'304;
// A base that sealed too large is not tried again for this long.
inline constexpr std::chrono::seconds kBaseRetryAfter{86'400};

struct PullOutcome {
  bool new_history = false;  // the service has no history for the account, or a newer one
  sync::PulledEntries pulled;
  // The roster the pull refreshed and verified its entries under, which
  // the turn's upload seals under too.
  std::optional<account::Roster> roster;
};

struct UploadOutcome {
  enum class Kind { kPushed, kConflict, kBaseTooLarge };
  Kind kind = Kind::kPushed;
  sync::PushedHead head;  // kPushed
};

// The batches of a page are opened side by side on `workers` (the store's
// pool).
Result<PullOutcome, account::AccountError> pull_sync_entries(account::Account& account,
                                                             const sync::SyncPosition& position,
                                                             workers::WorkerPool& workers);

// A batch of pending ops sealed before its upload, and the vault key
// version it was sealed under.
struct SealedAhead {
  int32_t key_version = 0;
  crypto::Bytes sealed;
  std::string sha256;  // of sealed, lowercase hexadecimal
};

// What sealing a batch ahead of its upload needs: the roster's current
// vault key and this computer's identity.
struct SealingKey {
  account::VaultKey key;
  std::string account_id;
  std::string device_id;
};

// The key as the upload would seal under it, on the roster given (the
// turn's pull verified it) or one refreshed now; none when it is not at
// hand (the upload then seals, or says why not).
std::optional<SealingKey> sealing_key(account::Account& account, const account::Roster* verified = nullptr);

// The batches of kind "ops" sealed (and their digests taken) side by side
// on `workers` (the store's pool) as their uploads would seal them under
// the key. None for a batch that did not seal. Touches no account state,
// so any thread may call it.
std::vector<std::optional<SealedAhead>> seal_ahead(const SealingKey& key,
                                                   const std::vector<const sync::PendingUpload*>& pending,
                                                   workers::WorkerPool& workers);

// Seals the pending ops under the roster's current vault key, stores the
// blob and appends the signed entry that continues the position's head. A
// batch sealed ahead under that key version is sent as it is. A base's
// text is written side by side on `workers` when given (the store's pool).
// The roster is the one the turn's pull verified when given (fetched once a
// turn), else refreshed now; one that asks for a rotation of the vault key
// is rotated and refreshed first either way, so a removed computer's key
// never seals what follows.
Result<UploadOutcome, account::AccountError> upload_sync_batches(account::Account& account,
                                                                 const sync::SyncPosition& position,
                                                                 const sync::PendingUpload& pending,
                                                                 std::optional<SealedAhead> ahead = std::nullopt,
                                                                 workers::WorkerPool* workers = nullptr,
                                                                 const account::Roster* verified = nullptr);

// Whether this computer should upload a new base now.
Result<bool, account::AccountError> sync_head_status(account::Account& account);

// The 32 bytes of a base64url hash (trailing "=" dropped); all zeros for
// any other text.
crypto::Digest32 decode_head_hash(std::string_view text);

// The base-too-large mark: the monotonic instant a base last sealed over
// 64 MiB. Tests clear it.
void mark_base_too_large(std::chrono::steady_clock::time_point at);
std::optional<std::chrono::steady_clock::time_point> base_too_large_since();
void clear_base_too_large_mark();

}  // namespace tq::sync_client
