// Trusting one entry of the personal sync log, and a prefix of the log:
// the chain to the entry before it, the roster position it names (a history
// this computer verified, never older than the entry before's), the vault
// key version in force there, the author's place on the roster then, the
// signature, the hash the service recorded, a writer removed before it
// (its changes dropped, the chain going on through it), and on request the
// batch itself, which must match its signed digest, open under the held
// vault keys and name the entry's author and key. Reads the network only
// through the account service's signed calls and storage downloads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/account.h"
#include "account/account_error.h"
#include "account/roster.h"
#include "base/result.h"
#include "crypto/sha256.h"
#include "records/sync_records.h"
#include "sync_frames/batch_frame.h"
#include "sync_frames/sync_entry.h"

namespace tq::sync_frames {

// The position an entry must continue; the start of a log is all zeros.
struct EntryChain {
  crypto::Digest32 prev_hash{};
  int64_t seq = 0;
  int64_t roster_seq = 0;
};

struct OpenedEntry {
  std::vector<records::SyncOp> ops;  // empty when not downloaded or discarded
  crypto::Digest32 hash{};
  bool discarded = false;  // written by a device after its removal
};

// The sealed bytes of an entry's batch from its storage address and signed
// length; download_batch in use.
using BatchFetch = std::function<Result<crypto::Bytes, account::AccountError>(std::string_view url, int64_t length)>;

// The caller advances its chain after a success: prev_hash the returned
// hash, seq and roster_seq the entry's.
Result<OpenedEntry, account::AccountError> open_sync_entry(std::string_view account_id, const account::Roster& roster,
                                                            const HeldKeys& vault_keys, const EntryChain& chain,
                                                            const SyncEntry& entry, const nlohmann::ordered_json& row,
                                                            bool download, const BatchFetch& fetch);

// The batch of an entry open_sync_entry trusted without downloading it
// (checked in log order first, so that batches may be opened side by side):
// downloaded, matched against its signed digest, opened under the held
// vault keys, and naming the entry's author and key; the same errors as
// open_sync_entry's download. Touches nothing shared but the fetch.
Result<std::vector<records::SyncOp>, account::AccountError> open_entry_batch(std::string_view account_id,
                                                                             const HeldKeys& vault_keys,
                                                                             const SyncEntry& entry,
                                                                             const nlohmann::ordered_json& row,
                                                                             const BatchFetch& fetch);

struct VerifiedHistory {
  std::string first_hash;  // base64url of entry 1's hash
  std::string hash;        // base64url of the last entry walked
  int64_t first_roster_seq = 0;
};

// One page of entries after a position: the service's answer object.
using EntryPages = std::function<Result<nlohmann::ordered_json, account::AccountError>(int64_t after)>;

// Verifies the log from entry 1 up to target (at least 1) page by page,
// downloading nothing.
Result<VerifiedHistory, account::AccountError> verify_sync_entries(std::string_view account_id,
                                                                    const account::Roster& roster,
                                                                    const HeldKeys& vault_keys, int64_t target,
                                                                    const EntryPages& pages);

// The same over the account service: GET /v1/sync/entries?after=<seq>,
// signed with this computer's device keys.
Result<VerifiedHistory, account::AccountError> fetch_sync_entries(account::Account& account,
                                                                   std::string_view account_id,
                                                                   const account::Roster& roster,
                                                                   const HeldKeys& vault_keys, int64_t target);

}  // namespace tq::sync_frames
