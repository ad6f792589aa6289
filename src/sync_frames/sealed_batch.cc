/*
 * Turns a list of sync operations into a sealed frame and back, for one account's own log or for a
 * shared partition. Sealing writes the operations as JSON and hands the text to the frame code
 * together with a function that derives the key; opening runs the same derivation, then parses the
 * text and checks its version. A base takes a third path, feeding the same text to the frame in
 * pieces so that an oversized one can be dropped early. The two ways of writing must produce the
 * same JSON, since one reader serves both.
 */
#include "sync_frames/sealed_batch.h"

#include <algorithm>
#include <atomic>

#include "records/json/json_read.h"
#include "records/json/json_writer.h"

namespace tq::sync_frames {

using account::AccountError;
namespace json = records::json;

namespace {

struct BatchBody {
  uint32_t v = 0;
  std::string device;
  std::vector<records::SyncOp> ops;
};

// Kept apart from BatchBody because account is required here: a personal body parsed as this type
// is refused instead of yielding an empty account.
struct AccountBatchBody {
  uint32_t v = 0;
  std::string device;
  std::string account;
  std::vector<records::SyncOp> ops;
};

// The description is built on the first call and lives until the program ends, so the returned
// reference stays valid.
const json::RecordDesc<BatchBody>& batch_body_record() {
  static const auto desc = json::record<BatchBody>("BatchBody", {
      json::required<&BatchBody::v>("v"),
      json::required<&BatchBody::device>("device"),
      json::required<&BatchBody::ops>("ops"),
  });
  return desc;
}

const json::RecordDesc<AccountBatchBody>& account_batch_body_record() {
  static const auto desc = json::record<AccountBatchBody>("AccountBatchBody", {
      json::required<&AccountBatchBody::v>("v"),
      json::required<&AccountBatchBody::device>("device"),
      json::required<&AccountBatchBody::account>("account"),
      json::required<&AccountBatchBody::ops>("ops"),
  });
  return desc;
}

}  // namespace
}  // namespace tq::sync_frames

namespace tq::records::json {
// The specialisations belong to the JSON namespace and must be declared before read_body is
// instantiated, so the namespaces above are closed and reopened around them.
template <>
struct JsonRead<sync_frames::BatchBody> : RecordRead<sync_frames::BatchBody, sync_frames::batch_body_record> {};
template <>
struct JsonRead<sync_frames::AccountBatchBody>
    : RecordRead<sync_frames::AccountBatchBody, sync_frames::account_batch_body_record> {};
}  // namespace tq::records::json

namespace tq::sync_frames {
namespace {

// Written into new bodies and demanded of read ones, so raising it makes read_body refuse batches
// already stored unless that check changes too.
constexpr uint32_t kBodyVersion = 1;

// The body's compact JSON: v, device, [account,] ops.
std::string write_body(std::string_view device_id, const std::string_view* account_id,
                       const std::vector<records::SyncOp>& ops) {
  json::JsonWriter writer;
  writer.begin_object();
  writer.key("v").unsigned_integer(kBodyVersion);
  writer.key("device").string(device_id);
  // A null pointer leaves the key out, while an empty account is still written, because the shared
  // reader requires the key.
  if (account_id != nullptr) writer.key("account").string(*account_id);
  writer.key("ops").begin_array();
  for (const auto& op : ops) records::write_sync_op(writer, op);
  writer.end_array();
  writer.end_object();
  return writer.take();
}

template <typename Body>
Result<Body, AccountError> read_body(const FrameKind& kind, crypto::ByteView text) {
  // Parsing comes before the version check, so a body of another version that lacks a required
  // field reports a parse failure, not its version.
  auto body = json::read_json<Body>(crypto::text_view(text));
  if (!body.ok()) return make_err(AccountError::message(std::string(kind.parse_failed) + body.error().to_string()));
  if (body->v != kBodyVersion) {
    return make_err(AccountError::message(std::string(kind.newer_format) + std::to_string(body->v) +
                                          " is newer than this app."));
  }
  return std::move(body).value();
}

// The operations of a body are written this many to a piece.
constexpr size_t kOpsPerBodyPiece = 512;

// The operations of piece i as write_body writes them in its array, with
// the comma before them for every piece but the first: an array's items are
// written alike at any depth of the compact form.
std::string body_piece(const std::vector<records::SyncOp>& ops, size_t i) {
  // Example with 1025 operations: piece 0 holds 0 to 511 and becomes "a,b", piece 1 holds 512 to
  // 1023 and becomes ",c,d", piece 2 holds only 1024. The index must lie below the piece count,
  // since a later piece with no operations would leave a lone comma.
  json::JsonWriter writer;
  writer.begin_array();
  const size_t end = std::min(ops.size(), (i + 1) * kOpsPerBodyPiece);
  for (size_t n = i * kOpsPerBodyPiece; n < end; ++n) records::write_sync_op(writer, ops[n]);
  writer.end_array();
  std::string piece = writer.take();
  piece.pop_back();
  if (i == 0) return piece.erase(0, 1);
  // The opening bracket is overwritten by the separating comma, which saves shifting the whole
  // text.
  piece.front() = ',';
  return piece;
}

}  // namespace

Result<crypto::Bytes, AccountError> encrypt_sync_batch(const account::VaultKey& key, std::string_view account_id,
                                                       std::string_view device_id, const std::vector<records::SyncOp>& ops) {
  const std::string body = write_body(device_id, nullptr, ops);
  return seal_frame(kPersonalFrame, key.key, key.version, personal_batch_key(account_id), body);
}

Result<std::optional<crypto::Bytes>, AccountError> encrypt_sync_base(const account::VaultKey& key,
                                                                     std::string_view account_id,
                                                                     std::string_view device_id,
                                                                     const std::vector<records::SyncOp>& ops,
                                                                     const PieceRunner& run,
                                                                     size_t compress_threads) {
  // A whole store's base is often far past the limit, and is then given up
  // as soon as its compressed output passes it: pieces are written a few
  // ahead of the stream and none after it gives up. A body past what every
  // reader expands is given up the same way however well it compresses:
  // sent, it would stop every new computer's pull for good.
  FrameOfPieces frame(kPersonalFrame, kMaxSealedBatchBytes, compress_threads);
  // These keys and their order mirror write_body without an account; a field added there must be
  // added here. The object stays open after "ops" so the pieces can follow as its array.
  json::JsonWriter head;
  head.begin_object();
  head.key("v").unsigned_integer(kBodyVersion);
  head.key("device").string(device_id);
  head.key("ops");
  TQ_ASSIGN_OR_RETURN(const bool head_fits, frame.add(head.take() + "["));
  if (!head_fits) return std::optional<crypto::Bytes>();

  // Rounds up: 512 operations make one piece, 513 make two. None make zero pieces, and the body
  // closes as an empty array.
  const size_t count = (ops.size() + kOpsPerBodyPiece - 1) / kOpsPerBodyPiece;
  // Sized in full beforehand, so concurrent writers each fill their own element and the vector
  // never reallocates.
  std::vector<std::string> pieces(count);
  std::atomic<bool> given_up{false};
  std::optional<AccountError> failed;
  const std::function<void(size_t)> write = [&](size_t i) {
    // A stale false here only costs one needless piece. The flag never returns to false, so a
    // piece skipped here is skipped by compress as well and no gap enters the frame.
    if (!given_up.load(std::memory_order_relaxed)) pieces[i] = body_piece(ops, i);
  };
  // Only ever one at a time, in order.
  const std::function<void(size_t)> compress = [&](size_t i) {
    // Moved out before the flag is tested, so the text is freed on return even after giving up.
    const std::string piece = std::move(pieces[i]);
    if (given_up.load(std::memory_order_relaxed)) return;
    auto added = frame.add(piece);
    if (!added.ok()) failed = std::move(added).error();
    // A failure and a passed limit both stop the work; only a failure also sets failed, which is
    // how they are told apart below.
    if (!added.ok() || !*added) given_up.store(true, std::memory_order_relaxed);
  };
  if (run) {
    run(count, write, compress);
  } else {
    // Without a runner each piece is compressed right after it is written, so one piece's text is
    // held at a time.
    for (size_t i = 0; i < count; ++i) {
      write(i);
      compress(i);
    }
  }
  // Tested before given_up, which a failure sets too; the other order would report an error as a
  // base that is too large.
  if (failed) return make_err(std::move(*failed));
  if (given_up.load()) return std::optional<crypto::Bytes>();
  TQ_ASSIGN_OR_RETURN(const bool tail_fits, frame.add("]}"));
  if (!tail_fits) return std::optional<crypto::Bytes>();
  return frame.seal(key.key, key.version, personal_batch_key(account_id));
}

Result<OpenedBatch, AccountError> decrypt_sync_batch(const HeldKeys& vault_keys, std::string_view account_id,
                                                     crypto::ByteView sealed) {
  int32_t version = 0;
  // Fills in version with the key version, which is passed on to the caller in the result.
  auto text = open_frame(kPersonalFrame, vault_keys, personal_batch_key(account_id), sealed, version);
  if (!text.ok()) return make_err(std::move(text).error());
  auto body = read_body<BatchBody>(kPersonalFrame, text.value());
  if (!body.ok()) return make_err(std::move(body).error());
  return OpenedBatch{std::move(body->device), std::move(body->ops), version, {}};
}

Result<crypto::Bytes, AccountError> encrypt_shared_batch(const account::PartitionKey& key, std::string_view org_id,
                                                         std::string_view partition_id, std::string_view device_id,
                                                         std::string_view account_id,
                                                         const std::vector<records::SyncOp>& ops) {
  // The shared key depends on the organisation and partition, not on the account, so the body
  // itself has to name the account.
  const std::string body = write_body(device_id, &account_id, ops);
  return seal_frame(kSharedFrame, key.key, key.version, shared_batch_key(org_id, partition_id), body);
}

Result<OpenedBatch, AccountError> decrypt_shared_batch(const HeldKeys& partition_keys, std::string_view org_id,
                                                       std::string_view partition_id, crypto::ByteView sealed) {
  int32_t version = 0;
  auto text = open_frame(kSharedFrame, partition_keys, shared_batch_key(org_id, partition_id), sealed, version);
  if (!text.ok()) return make_err(std::move(text).error());
  auto body = read_body<AccountBatchBody>(kSharedFrame, text.value());
  if (!body.ok()) return make_err(std::move(body).error());
  return OpenedBatch{std::move(body->device), std::move(body->ops), version, std::move(body->account)};
}

DeriveBatchKey personal_batch_key(std::string_view account_id) {
  // Captures the view, not a copy of the text. The salt arrives with each call, so one function
  // serves both sealing and opening.
  return [account_id](const crypto::Secret32& key, const Salt16& salt) {
    return account::derive_batch_key(key, crypto::bytes_of(account_id), salt);
  };
}

DeriveBatchKey shared_batch_key(std::string_view org_id, std::string_view partition_id) {
  return [org_id, partition_id](const crypto::Secret32& key, const Salt16& salt) {
    return account::derive_shared_batch_key(key, org_id, partition_id, salt);
  };
}

Status<AccountError> check_sealed_batch_size(size_t sealed_bytes) {
  // Exactly 67108864 bytes still passes and one more is refused. The encrypt functions above do
  // not call this, so it is left to their callers.
  if (sealed_bytes > kMaxSealedBatchBytes) {
    return make_err(AccountError::message("A sync batch came out larger than 64 MiB."));
  }
  return Status<AccountError>::success();
}

}  // namespace tq::sync_frames
