/*
 * Turns rows of the two signed logs from JSON into structs, and the structs back into the exact
 * text that was signed. Parsing checks only the shape of a row; signatures and chain links are
 * left to the caller. The entry hashes are built on the signing texts, so a change to the order or
 * form of the joined fields breaks the verification of entries already written.
 */
#include "sync_frames/sync_entry.h"

#include "account/labels.h"
#include "account/signed_text.h"
#include "account/wire_fields.h"
#include "crypto/base64url.h"

namespace tq::sync_frames {

namespace {

using account::integer_member;
using account::text_member;
using Json = nlohmann::ordered_json;

std::optional<crypto::Digest32> hash_member(const Json& row, const char* name) {
  const auto text = text_member(row, name);
  if (!text) return std::nullopt;
  return account::decode_exact<32>(*text);
}

std::string decimal(int64_t v) { return std::to_string(v); }
// Encoding the decoded digest again makes the signed text depend on its bytes, not on how the row
// spelled them.
std::string b64(const crypto::Digest32& hash) { return crypto::encode_base64url(hash); }

// The signature goes in as raw bytes, so two different signatures over the same text give
// different entry hashes.
crypto::Digest32 hash_of(const std::string& text, const crypto::Bytes& signature) {
  crypto::Bytes bytes(text.begin(), text.end());
  bytes.insert(bytes.end(), signature.begin(), signature.end());
  return crypto::sha256_digest(bytes);
}

}  // namespace

std::optional<SyncEntry> parse_sync_entry(const Json& row) {
  if (!row.is_object()) return std::nullopt;
  auto seq = integer_member<int64_t>(row, "seq");
  auto prev = hash_member(row, "prev_hash");
  auto kind = text_member(row, "kind");
  auto blob = text_member(row, "blob_sha256");
  auto bytes = integer_member<int64_t>(row, "bytes");
  auto version = integer_member<int32_t>(row, "key_version");
  auto author = text_member(row, "author");
  auto roster_seq = integer_member<int64_t>(row, "roster_seq");
  auto roster_hash = hash_member(row, "roster_hash");
  auto signature = account::bytes_member(row, "signature");
  // This tests that each member was read, not what it holds: an unknown kind passes here and is
  // refused in open_sync_entry.
  if (!seq || !prev || !kind || !blob || !bytes || !version || !author || !roster_seq || !roster_hash || !signature) {
    return std::nullopt;
  }
  // Filled by position, so the order must follow the struct; swapping two fields of the same type
  // there would still compile.
  return SyncEntry{*seq,     *prev,   std::move(*kind), std::move(*blob), *bytes, *version, std::move(*author),
                   *roster_seq, *roster_hash, std::move(*signature)};
}

std::optional<SharedEntry> parse_shared_entry(const Json& row) {
  if (!row.is_object()) return std::nullopt;
  auto seq = integer_member<int64_t>(row, "seq");
  auto prev = hash_member(row, "prev_hash");
  auto kind = text_member(row, "kind");
  auto blob = text_member(row, "blob_sha256");
  auto bytes = integer_member<int64_t>(row, "bytes");
  auto version = integer_member<int32_t>(row, "pk_version");
  auto account = text_member(row, "author_account");
  auto device = text_member(row, "author_device");
  auto roster_seq = integer_member<int64_t>(row, "author_roster_seq");
  auto org_seq = integer_member<int64_t>(row, "org_seq");
  auto org_hash = hash_member(row, "org_hash");
  auto signature = account::bytes_member(row, "signature");
  if (!seq || !prev || !kind || !blob || !bytes || !version || !account || !device || !roster_seq || !org_seq ||
      !org_hash || !signature) {
    return std::nullopt;
  }
  return SharedEntry{*seq,        *prev,    std::move(*kind), std::move(*blob), *bytes,    *version,
                     std::move(*account), std::move(*device), *roster_seq, *org_seq, *org_hash, std::move(*signature)};
}

std::string sync_entry_signing_text(const SyncEntry& e, std::string_view account_id) {
  // Each field but the signature itself is included, so a change to any of them makes verification
  // fail. blob_sha256 is signed as the text received, letter case included.
  return account::join_lines({account::kSyncEntryContext, account_id, decimal(e.seq), b64(e.prev_hash), e.kind,
                              e.blob_sha256, decimal(e.bytes), decimal(e.key_version), e.author,
                              decimal(e.roster_seq), b64(e.roster_hash)});
}

crypto::Digest32 sync_entry_hash(const SyncEntry& e, std::string_view account_id) {
  return hash_of(sync_entry_signing_text(e, account_id), e.signature);
}

std::string shared_entry_signing_text(const SharedEntry& e, std::string_view org_id, std::string_view partition_id) {
  // org_id and partition_id have the same type, so swapped arguments compile and show up only as a
  // signature that doesn't verify.
  return account::join_lines({account::kSharedEntryContext, org_id, partition_id, decimal(e.seq), b64(e.prev_hash),
                              e.kind, e.blob_sha256, decimal(e.bytes), decimal(e.pk_version), e.author_account,
                              e.author_device, decimal(e.author_roster_seq), decimal(e.org_seq), b64(e.org_hash)});
}

crypto::Digest32 shared_entry_hash(const SharedEntry& e, std::string_view org_id, std::string_view partition_id) {
  return hash_of(shared_entry_signing_text(e, org_id, partition_id), e.signature);
}

}  // namespace tq::sync_frames
