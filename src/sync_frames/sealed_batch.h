// Sealed batches: the blobs through which changes travel between computers.
// A personal batch ("TQS1") is sealed under a key derived from a vault key
// and the account id; a shared batch ("TQT1") under a key derived from a
// partition key, the organisation id and the partition id, so a batch copied
// into another account's or partition's log fails authentication there. The
// body is compact JSON {"v":1,"device":..,"ops":[..]} (shared: v, device,
// account, ops), read by the system's JSON rules. Opening trusts only the
// key: callers compare the device and version with the signed log entry.
// Pure apart from the random source; touches nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/account_error.h"
#include "account/key_derivation.h"
#include "base/result.h"
#include "crypto/bytes.h"
#include "records/sync_records.h"
#include "sync_frames/batch_frame.h"

namespace tq::sync_frames {

// The largest sealed batch an uploader sends (a download reads one byte
// more, to tell a larger one apart).
inline constexpr size_t kMaxSealedBatchBytes = size_t{64} << 20;

struct OpenedBatch {
  std::string device;
  std::vector<records::SyncOp> ops;
  int32_t key_version = 0;  // the vault key version, or the pk_version
  std::string account;      // shared batches only
};

Result<crypto::Bytes, account::AccountError> encrypt_sync_batch(const account::VaultKey& key,
                                                                 std::string_view account_id,
                                                                 std::string_view device_id,
                                                                 const std::vector<records::SyncOp>& ops);

// Runs prepare(i) for every i in [0, n) on any threads and apply(i) in
// ascending i, one at a time, each after its prepare; returns when every
// piece is applied.
using PieceRunner = std::function<void(size_t n, const std::function<void(size_t)>& prepare,
                                       const std::function<void(size_t)>& apply)>;

// A base: the same batch, or none when it would seal larger than
// kMaxSealedBatchBytes or its body passes kMaxBatchBodyBytes (told as soon
// as the compressed output or the body passes, without writing the rest).
// The body's text is written in pieces, side by side with a runner (a
// whole store's base is hundreds of megabytes of it), and compressed as a
// stream in order as they come, on `compress_threads` threads of its own
// beside the caller's: it opens as the same batch sealed at once.
Result<std::optional<crypto::Bytes>, account::AccountError> encrypt_sync_base(
    const account::VaultKey& key, std::string_view account_id, std::string_view device_id,
    const std::vector<records::SyncOp>& ops, const PieceRunner& run = {}, size_t compress_threads = 0);

Result<OpenedBatch, account::AccountError> decrypt_sync_batch(const HeldKeys& vault_keys, std::string_view account_id,
                                                               crypto::ByteView sealed);

Result<crypto::Bytes, account::AccountError> encrypt_shared_batch(const account::PartitionKey& key,
                                                                   std::string_view org_id,
                                                                   std::string_view partition_id,
                                                                   std::string_view device_id,
                                                                   std::string_view account_id,
                                                                   const std::vector<records::SyncOp>& ops);

Result<OpenedBatch, account::AccountError> decrypt_shared_batch(const HeldKeys& partition_keys,
                                                                 std::string_view org_id,
                                                                 std::string_view partition_id,
                                                                 crypto::ByteView sealed);

// The batch key derivations of the two kinds (the views must outlive the
// derivation).
DeriveBatchKey personal_batch_key(std::string_view account_id);
DeriveBatchKey shared_batch_key(std::string_view org_id, std::string_view partition_id);

// The uploaders' limit: nothing above kMaxSealedBatchBytes is sent
// ("A sync batch came out larger than 64 MiB.").
Status<account::AccountError> check_sealed_batch_size(size_t sealed_bytes);

}  // namespace tq::sync_frames
