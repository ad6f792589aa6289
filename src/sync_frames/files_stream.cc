/*
 * Reads and extends the account's project stream, a chain of signed entries in which each names
 * the hash of the one before. load_sync_identity comes first, since the other calls to the service
 * need its client, roster and device keys. Appending uploads the blob, reads the head, then signs
 * and posts an entry. Fetching walks the stream from its start and checks position, author and
 * signature before an entry is kept. Both directions build on the same signing text, so a change
 * to it must suit writer and reader alike.
 */
#include "sync_frames/files_stream.h"

#include "account/labels.h"
#include "account/paged_walk.h"
#include "account/roster_fetch.h"
#include "account/service_call.h"
#include "account/signed_text.h"
#include "account/transfer.h"
#include "account/wire_fields.h"
#include "crypto/base64url.h"
#include "crypto/ed25519.h"
#include "http/http_transport.h"
#include "sync_frames/batch_download.h"
#include "sync_frames/batch_upload.h"

namespace tq::sync_client {

using account::AccountError;
using Json = nlohmann::ordered_json;

namespace {

AccountError unreadable_entry() {
  return AccountError::message("The server sent a project entry this computer cannot read.");
}

// Passes the device's signing key with each request and turns the client's failure into an
// AccountError with status and code kept, which post_project_entry needs to tell a conflict from
// other errors.
Result<Json, AccountError> call(const SyncIdentity& identity, std::string_view method, std::string_view path,
                                const Json* body = nullptr) {
  auto answer = identity.client.send(method, path, body, &identity.device_keys.signing);
  if (!answer.ok()) return make_err(AccountError::from_api(std::move(answer).error()));
  return std::move(answer).value();
}

// A member that is absent and one that does not decode to exactly 32 bytes give the same empty
// result, so callers treat both as unreadable.
std::optional<crypto::Digest32> hash_member(const Json& row, const char* name) {
  const auto text = account::text_member(row, name);
  if (!text) return std::nullopt;
  return account::decode_exact<32>(*text);
}

std::optional<uint64_t> non_negative(const Json& answer, const char* name) {
  return account::integer_member<uint64_t>(answer, name);
}

std::optional<ProjectEntry> read_entry(const Json& row) {
  if (!row.is_object()) return std::nullopt;
  ProjectEntry e;
  const auto seq = account::integer_member<int64_t>(row, "seq");
  const auto prev = hash_member(row, "prev_hash");
  const auto kind = account::text_member(row, "kind");
  const auto blob = account::text_member(row, "blob_sha256");
  const auto bytes = account::integer_member<int64_t>(row, "bytes");
  const auto version = account::integer_member<int32_t>(row, "key_version");
  const auto author = account::text_member(row, "author");
  const auto roster_seq = account::integer_member<int64_t>(row, "roster_seq");
  const auto roster_hash = hash_member(row, "roster_hash");
  const auto signature = account::bytes_member(row, "signature");
  // These members are required: without one of them the chain, the author or the signature could
  // not be checked, so the whole row is refused.
  if (!seq || !prev || !kind || !blob || !bytes || !version || !author || !roster_seq || !roster_hash || !signature) {
    return std::nullopt;
  }
  e.seq = *seq;
  e.prev_hash = *prev;
  e.kind = *kind;
  e.blob_sha256 = *blob;
  e.bytes = *bytes;
  e.key_version = *version;
  e.author = *author;
  e.roster_seq = *roster_seq;
  e.roster_hash = *roster_hash;
  e.signature = *signature;
  // The remaining members may be absent and then read as empty or zero. They are still part of the
  // signing text, so if the service drops a value that was signed, the signature check fails.
  e.project_id = account::text_member(row, "project_id").value_or("");
  e.op = account::text_member(row, "op").value_or("");
  e.manifest_id = account::text_member(row, "manifest_id").value_or("");
  e.block_count = account::integer_member<int64_t>(row, "block_count").value_or(0);
  e.block_bytes = account::integer_member<int64_t>(row, "block_bytes").value_or(0);
  return e;
}

// Without headers this gives a JSON null, which put_batch treats as no headers.
Json headers_member(const Json& answer) {
  return answer.is_object() && answer.contains("headers") ? answer["headers"] : Json();
}

}  // namespace

Result<SyncIdentity, AccountError> load_sync_identity(account::Account& account) {
  TQ_ASSIGN_OR_RETURN(account::DeviceKeys keys, account::require_device_keys(account));
  TQ_ASSIGN_OR_RETURN(std::string account_id, account.require_account_id());
  TQ_ASSIGN_OR_RETURN(account::Roster roster, account::refresh_roster(account));
  // Checked against the roster just refreshed, so a computer that was removed stops here, before a
  // client is made and before it signs any entry.
  if (!roster.is_active_device(keys.fingerprint())) {
    return make_err(AccountError::message("This computer isn't on the vault's roster, so it can't sync."));
  }
  TQ_ASSIGN_OR_RETURN(account::ApiClient client, account::account_client(account));
  return SyncIdentity{std::move(client), std::move(account_id), std::move(roster), std::move(keys)};
}

Result<ProjectStreamHead, AccountError> project_stream_head(const SyncIdentity& identity) {
  TQ_ASSIGN_OR_RETURN(Json answer, call(identity, "GET", "/v1/sync/files/head"));
  ProjectStreamHead head;
  const auto hash = answer.is_object() ? hash_member(answer, "head_hash") : std::nullopt;
  // The hash is required because the next entry must name it; the sequence number and the counters
  // fall back to zero.
  if (!hash) return make_err(AccountError::message("The server's project stream head is unreadable."));
  head.head_hash = *hash;
  head.head_seq = account::integer_member<int64_t>(answer, "head_seq").value_or(0);
  // A flag that is absent or not a boolean reads as false, so an unclear answer counts as not
  // writable and stops an append.
  const auto flag = [&](const char* name) {
    const auto it = answer.find(name);
    return it != answer.end() && it->is_boolean() && it->get<bool>();
  };
  head.enabled = flag("enabled");
  head.writable = flag("writable");
  head.entries_since_base = account::integer_member<int64_t>(answer, "entries_since_base").value_or(0);
  head.bytes_since_base = account::integer_member<int64_t>(answer, "bytes_since_base").value_or(0);
  // Use and quota have no fallback: a zero would look like an empty store or a full one, so an
  // unreadable number is an error.
  const auto used = non_negative(answer, "block_bytes_used");
  if (!used) return make_err(AccountError::message("Your storage use could not be read. Try again in a moment."));
  const auto quota = non_negative(answer, "block_quota_bytes");
  if (!quota) return make_err(AccountError::message("Your storage ceiling could not be read. Try again in a moment."));
  head.block_bytes_used = *used;
  head.block_quota_bytes = *quota;
  return head;
}

Status<AccountError> upload_blob(std::string_view url, const Json& headers, crypto::ByteView blob) {
  auto put = sync_frames::put_batch(url, headers, blob);
  if (put.ok()) return {};
  // A refused address or header keeps its own error; only a failed transfer is worded as a network
  // error.
  if (put.error().refused) return make_err(std::move(*put.error().refused));
  return make_err(AccountError::from_api(account::ApiError{"network", "Uploading failed: " + put.error().cause, 0}));
}

Result<AppendOutcome, AccountError> post_project_entry(const SyncIdentity& identity, std::string_view kind,
                                                       std::string_view project_id, std::string_view op,
                                                       const std::optional<std::string>& manifest_id,
                                                       int64_t block_count, int64_t block_bytes, crypto::ByteView blob,
                                                       const std::optional<StreamPosition>& after) {
  // This one digest is used to ask for the upload and again in the signed entry, which ties the
  // entry to exactly these bytes.
  const std::string blob_sha256 = crypto::sha256_hex(blob);
  Json upload = Json::object();
  upload["sha256"] = blob_sha256;
  upload["bytes"] = static_cast<uint64_t>(blob.size());
  TQ_ASSIGN_OR_RETURN(Json answer, call(identity, "POST", "/v1/sync/uploads", &upload));
  // Only a clear true skips the upload; a missing or odd member means the blob is sent.
  const bool exists = answer.is_object() && answer.contains("exists") && answer["exists"].is_boolean() &&
                      answer["exists"].get<bool>();
  if (!exists) {
    const std::string url = answer.is_object() ? account::text_member(answer, "url").value_or("") : std::string();
    TQ_TRY(upload_blob(url, headers_member(answer), blob));
  }
  // Read after the upload, so a long transfer does not age the position and make a conflict more
  // likely. It is needed even when the caller gives a position, for the writable flag.
  TQ_ASSIGN_OR_RETURN(ProjectStreamHead head, project_stream_head(identity));
  if (!head.writable) {
    return make_err(AccountError::message(
        "Sync and backup are turned off for this account. Turn them on from the account page."));
  }
  // The caller's position wins over the head. With after at sequence 41, the new entry gets 42 and
  // names the hash given for 41.
  const StreamPosition position = after.value_or(StreamPosition{head.head_seq, head.head_hash});

  ProjectEntry e;
  e.seq = position.seq + 1;
  e.prev_hash = position.hash;
  e.kind = std::string(kind);
  e.project_id = std::string(project_id);
  e.op = std::string(op);
  e.manifest_id = manifest_id.value_or("");
  e.blob_sha256 = blob_sha256;
  e.bytes = static_cast<int64_t>(blob.size());
  // The version comes from the roster and not from the blob, so the caller must have sealed the
  // blob under that same version's key.
  e.key_version = identity.roster.current_version;
  e.author = identity.device_keys.fingerprint();
  e.roster_seq = static_cast<int64_t>(identity.roster.head_seq);
  e.roster_hash = identity.roster.head_hash;
  e.block_count = block_count;
  e.block_bytes = block_bytes;
  // Every other field must be set by now, since the signing text covers them all; a field changed
  // later would make the signature fail for readers.
  const crypto::Signature64 signature =
      identity.device_keys.signing.sign(crypto::bytes_of(project_entry_signing_text(e, identity.account_id)));
  e.signature.assign(signature.begin(), signature.end());

  // A base entry is sent with null project and op, while the signature covers the texts passed in.
  // Callers must therefore pass both empty for a base, or readers, who see empty texts, could not
  // verify it.
  const bool base = kind == "base";
  Json request = Json::object();
  request["seq"] = e.seq;
  request["prev_hash"] = crypto::encode_base64url(e.prev_hash);
  request["kind"] = e.kind;
  request["blob_sha256"] = e.blob_sha256;
  request["bytes"] = e.bytes;
  request["key_version"] = e.key_version;
  request["roster_seq"] = e.roster_seq;
  request["roster_hash"] = crypto::encode_base64url(e.roster_hash);
  request["project_id"] = base ? Json(nullptr) : Json(e.project_id);
  request["op"] = base ? Json(nullptr) : Json(e.op);
  request["manifest_id"] = manifest_id ? Json(*manifest_id) : Json(nullptr);
  request["block_count"] = e.block_count;
  request["block_bytes"] = e.block_bytes;
  request["signature"] = crypto::encode_base64url(e.signature);
  auto appended = call(identity, "POST", "/v1/sync/files/entries", &request);
  if (!appended.ok()) {
    const AccountError& error = appended.error();
    // These two refusals are outcomes and not errors, so the caller can react: read the stream
    // again after a conflict, or supply the blocks. Their position is left empty. Any other 409
    // stays an error.
    if (error.kind == AccountError::Kind::kApi && error.api.status == 409) {
      if (error.api.code == "sync_conflict") return AppendOutcome{AppendOutcome::Kind::kConflict, {}};
      if (error.api.code == "blocks_missing") return AppendOutcome{AppendOutcome::Kind::kBlocksMissing, {}};
    }
    return make_err(std::move(appended).error());
  }
  // The hash is computed here, the same way a reader computes it, so the position can serve as
  // after for the next entry.
  return AppendOutcome{AppendOutcome::Kind::kAppended, StreamPosition{e.seq, project_entry_hash(e, identity.account_id)}};
}

Result<std::vector<FetchedProjectEntry>, AccountError> fetch_project_entries(const SyncIdentity& identity) {
  std::vector<FetchedProjectEntry> out;
  // The walk starts from sequence 0 and an all-zero hash, so the first entry must have sequence 1
  // and a previous hash of zeros.
  int64_t after = 0;
  crypto::Digest32 expected_prev{};
  account::PagedWalk walk("the project stream");
  for (;;) {
    TQ_ASSIGN_OR_RETURN(Json answer, call(identity, "GET", "/v1/sync/files/entries?after=" + std::to_string(after)));
    if (!answer.is_object() || !answer.contains("entries") || !answer["entries"].is_array()) {
      return make_err(AccountError::message("The project stream could not be read. Try again in a moment."));
    }
    const Json& rows = answer["entries"];
    for (const Json& row : rows) {
      const auto entry = read_entry(row);
      if (!entry) return make_err(unreadable_entry());
      // The INT64_MAX test comes first because after + 1 would overflow. A gap, a repeat or a
      // reordering breaks either the number or the hash, and everything collected so far is
      // dropped with the error.
      if (after == INT64_MAX || entry->seq != after + 1 || entry->prev_hash != expected_prev) {
        return make_err(AccountError::message("The project stream's chain does not hold, so nothing from it was used."));
      }
      // The cast lets one comparison also refuse negative sizes: -1 becomes 18446744073709551615,
      // far past the limit.
      if (static_cast<uint64_t>(entry->bytes) > kMaxProjectBlobBytes) {
        return make_err(AccountError::message("A project entry has an impossible size."));
      }
      TQ_TRY(check_project_entry_author(*entry, identity.account_id, identity.roster));
      const crypto::Digest32 hash = project_entry_hash(*entry, identity.account_id);
      // The service's hash is optional and only compared; the hash computed here is the one that
      // is stored and chained on.
      if (const auto given = account::text_member(row, "hash"); given && *given != crypto::encode_base64url(hash)) {
        return make_err(AccountError::message("A project entry's hash does not match what was signed."));
      }
      out.push_back(FetchedProjectEntry{*entry, hash, account::text_member(row, "url")});
      after = entry->seq;
      expected_prev = hash;
    }
    const auto more = answer.find("more");
    if (more != answer.end() && more->is_boolean() && more->get<bool>()) {
      // The walk is told how many rows came and where the cursor stands, and its error ends the
      // fetch. The next request asks for entries after that cursor.
      TQ_TRY(walk.go_on(rows.size(), std::to_string(after)));
      continue;
    }
    const auto head_seq = account::integer_member<int64_t>(answer, "head_seq");
    // Catches a stream cut at its end, which the chain alone cannot show: with the last entry at
    // 57 and a head of 60, nothing is returned. An answer without a readable head_seq is accepted
    // as it is.
    if (head_seq && *head_seq != after) {
      return make_err(AccountError::message("The project stream stopped short of its head. Try again in a moment."));
    }
    return out;
  }
}

Result<std::optional<crypto::Bytes>, AccountError> download_project_blob(std::string_view url, uint64_t max_bytes) {
  TQ_ASSIGN_OR_RETURN(http::AddressRules rules, sync_frames::check_batch_url(url));
  const auto agent = account::http_agent();
  http::HttpRequest request;
  request.method = "GET";
  request.url = std::string(url);
  // One byte past the limit tells a download that is too big from one that just fits. max_bytes
  // must stay below UINT64_MAX, or the sum wraps to zero.
  request.read_limit = max_bytes + 1;
  const auto network = [&](const std::string& cause) {
    return AccountError::from_api(account::ApiError{"network", http::without_url_query("Downloading failed: " + cause, url), 0});
  };
  auto reply = agent->perform(request, rules);
  if (!reply.ok()) return make_err(network(reply.error()));
  // Must come before the general 4xx test: an absent blob is an empty result the caller can
  // handle, not an error.
  if (reply->status == 404) return std::optional<crypto::Bytes>();
  if (reply->status >= 400 && reply->status <= 499) {
    return make_err(AccountError::message("Downloading failed: storage answered " + std::to_string(reply->status)));
  }
  if (reply->status >= 500 || reply->status < 200 || reply->status > 299) {
    return make_err(network("storage answered " + std::to_string(reply->status)));
  }
  // Only the ceiling is judged, as the function is given no entry to compare the bytes with.
  if (reply->cut_off || reply->body.size() > max_bytes) {
    return make_err(AccountError::message("A download is bigger than allowed."));
  }
  return std::optional<crypto::Bytes>(crypto::Bytes(reply->body.begin(), reply->body.end()));
}

std::string project_entry_signing_text(const ProjectEntry& e, std::string_view account_id) {
  const auto decimal = [](int64_t v) { return std::to_string(v); };
  // The order and the number of fields are fixed, and an absent text still takes its place as an
  // empty one. Any change here would invalidate the signatures and hashes of entries already in
  // the stream.
  return account::join_lines({account::kProjectEntryContext, account_id, decimal(e.seq),
                              crypto::encode_base64url(e.prev_hash), e.kind, e.blob_sha256, decimal(e.bytes),
                              decimal(e.key_version), e.author, decimal(e.roster_seq),
                              crypto::encode_base64url(e.roster_hash), e.project_id, e.op, e.manifest_id,
                              decimal(e.block_count), decimal(e.block_bytes)});
}

crypto::Digest32 project_entry_hash(const ProjectEntry& e, std::string_view account_id) {
  const std::string text = project_entry_signing_text(e, account_id);
  crypto::Bytes bytes(text.begin(), text.end());
  // The signature is hashed along with the text, so the next entry's prev_hash also fixes the
  // exact signature of this one.
  bytes.insert(bytes.end(), e.signature.begin(), e.signature.end());
  return crypto::sha256_digest(bytes);
}

// Errors of kind missing are those that syncing keys may cure, such as an unknown author or a
// newer roster; the others are plain messages, because the entry contradicts what this computer
// already knows.
Status<AccountError> check_project_entry_author(const ProjectEntry& e, std::string_view account_id,
                                                const account::Roster& roster) {
  const auto device = roster.devices.find(e.author);
  if (device == roster.devices.end()) {
    return make_err(AccountError::missing(
        "A project entry was written by a computer this one does not know yet. Sync keys, then try again."));
  }
  // The device counts from the position that added it up to, but not including, the one that
  // removed it. Added at 3 and removed at 7, it may have written under rosters 3 to 6.
  const account::RosterDevice& d = device->second;
  // Position 0 names no roster at all: that is a roster this computer has
  // not seen, not a time the device was off it.
  if ((e.roster_seq >= 1 && e.roster_seq < static_cast<int64_t>(d.added_at)) ||
      (d.removed_at && e.roster_seq >= static_cast<int64_t>(*d.removed_at))) {
    return make_err(AccountError::message(
        "A project entry was written by a computer that was not on the vault's roster at the time."));
  }
  // Guards the index below: position 1 is element 0, so with five hashes held, position 5 is the
  // last that can be checked.
  if (e.roster_seq < 1 || static_cast<size_t>(e.roster_seq) > roster.entry_hashes.size()) {
    return make_err(AccountError::missing(
        "A project entry names a newer roster than this computer has seen. Sync keys, then try again."));
  }
  if (roster.entry_hashes[e.roster_seq - 1] != e.roster_hash) {
    return make_err(AccountError::message("A project entry names a roster this computer does not agree with."));
  }
  // The text is rebuilt with this account's id, so an entry signed for another account does not
  // verify here.
  if (!crypto::verify_ed25519(d.sign_pub, crypto::bytes_of(project_entry_signing_text(e, account_id)), e.signature)) {
    return make_err(AccountError::message("A project entry's signature does not verify."));
  }
  return {};
}

}  // namespace tq::sync_client
