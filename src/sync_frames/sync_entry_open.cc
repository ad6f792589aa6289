/*
 * Decides whether entries of the personal log can be believed, singly or as a run from the first
 * entry to a target. open_sync_entry checks an entry against the chain, the roster and its
 * signature, and gets its batch through open_entry_batch if asked to. verify_sync_entries feeds
 * pages of rows through it without downloading, and fetch_sync_entries supplies those pages from
 * the account service. Entries must come in log order, and the chain moves on only after an entry
 * has passed.
 */
#include "sync_frames/sync_entry_open.h"

#include <cstdio>

#include "account/device_keys.h"
#include "account/paged_walk.h"
#include "account/service_call.h"
#include "account/wire_fields.h"
#include "crypto/base64url.h"
#include "crypto/ed25519.h"
#include "sync_frames/sealed_batch.h"

namespace tq::sync_frames {

using account::AccountError;
using Json = nlohmann::ordered_json;

namespace {

AccountError entry_error(int64_t seq, std::string_view rest) {
  return AccountError::message("Sync entry " + std::to_string(seq) + std::string(rest));
}

}  // namespace

Result<OpenedEntry, AccountError> open_sync_entry(std::string_view account_id, const account::Roster& roster,
                                                  const HeldKeys& vault_keys, const EntryChain& chain,
                                                  const SyncEntry& entry, const Json& row, bool download,
                                                  const BatchFetch& fetch) {
  const int64_t seq = entry.seq;
  // INT64_MAX is ruled out first, because adding 1 to it would overflow. A chain at seq 4 takes
  // only entry 5, and only if that carries the hash of entry 4.
  if (chain.seq == INT64_MAX || seq != chain.seq + 1 || entry.prev_hash != chain.prev_hash) {
    return make_err(entry_error(seq, " doesn't continue the manifest this computer has. Not trusting the server's history."));
  }
  const int64_t r = entry.roster_seq;
  const auto length = static_cast<int64_t>(roster.entry_hashes.size());
  // Roster positions count from 1 and the vector from 0, so r = 3 reads index 2. For r = 0 an
  // all-zero hash is expected; such an entry can pass this check but is refused by the r < 1 test
  // below.
  const crypto::Digest32 expected_roster = (r >= 1 && r <= length) ? roster.entry_hashes[r - 1] : crypto::Digest32{};
  if (r < 0 || r > length || entry.roster_hash != expected_roster) {
    return make_err(AccountError::missing("Sync entry " + std::to_string(seq) +
                                          " was written against a roster history this computer doesn't have. The "
                                          "server may be showing different computers different device lists."));
  }
  // The author is looked up as of position r, so letting r go back would let a removed device
  // write again by naming an older roster. Equal is fine: several entries may share one roster
  // head.
  if (r < chain.roster_seq) {
    return make_err(entry_error(seq, " names an older roster head than the entry before it. Not applying it."));
  }
  // entry_key_versions is a vector of its own, so its size is checked again before indexing.
  if (r < 1 || static_cast<size_t>(r) > roster.entry_key_versions.size() ||
      roster.entry_key_versions[r - 1] != entry.key_version) {
    return make_err(entry_error(seq, " uses a vault key version the roster wasn't on. Not applying it."));
  }
  const auto author_key = account::key_valid_at(roster, entry.author, r);
  if (!author_key) return make_err(entry_error(seq, " is from a device that wasn't on the roster. Not applying it."));
  // The checks above had to use fields not yet verified, because the roster position is what leads
  // to the author's key.
  const std::string signed_text = sync_entry_signing_text(entry, account_id);
  if (!crypto::verify_ed25519(*author_key, crypto::bytes_of(signed_text), entry.signature)) {
    return make_err(entry_error(seq, " has a bad signature."));
  }
  // The chain continues from the hash computed here; the one the service recorded is only compared
  // with it.
  const crypto::Digest32 hash = sync_entry_hash(entry, account_id);
  const auto recorded = account::bytes_member(row, "hash");
  if (!recorded || recorded->size() != hash.size() || !std::equal(hash.begin(), hash.end(), recorded->begin())) {
    return make_err(entry_error(seq, " hash doesn't match its contents."));
  }
  // With sync_until 40, a removed device's entry 40 still counts and entry 41 is discarded. This
  // comes after the signature and hash checks and returns success, because the next entry chains
  // to the discarded one's hash.
  const auto device = roster.devices.find(entry.author);
  if (device != roster.devices.end() && device->second.removed_at && device->second.sync_until &&
      *device->second.sync_until < seq) {
    std::fprintf(stderr, "tavelquorn: sync entry %lld was written by a device after it was removed; its changes are discarded\n",
                 static_cast<long long>(seq));
    return OpenedEntry{{}, hash, true};
  }
  // Discarded entries have already returned, so an unknown kind in one of them doesn't stop the
  // log.
  if (entry.kind != "ops" && entry.kind != "base") return make_err(entry_error(seq, " has an unknown kind."));
  if (!download) return OpenedEntry{{}, hash, false};
  TQ_ASSIGN_OR_RETURN(std::vector<records::SyncOp> ops, open_entry_batch(account_id, vault_keys, entry, row, fetch));
  return OpenedEntry{std::move(ops), hash, false};
}

Result<std::vector<records::SyncOp>, AccountError> open_entry_batch(std::string_view account_id,
                                                                    const HeldKeys& vault_keys, const SyncEntry& entry,
                                                                    const Json& row, const BatchFetch& fetch) {
  const int64_t seq = entry.seq;
  // The url isn't part of the signed text, so the bytes it leads to are accepted only if they
  // match the signed blob_sha256. A missing or non-text url reaches fetch as an empty string.
  const auto url = row.is_object() && row.contains("url") && row["url"].is_string() ? row["url"].get<std::string>()
                                                                                    : std::string();
  auto bytes = fetch(url, entry.bytes);
  if (!bytes.ok()) return make_err(std::move(bytes).error());
  if (crypto::sha256_hex(bytes.value()) != entry.blob_sha256) {
    return make_err(AccountError::message("Sync batch " + std::to_string(seq) + " doesn't match its signed hash."));
  }
  auto batch = decrypt_sync_batch(vault_keys, account_id, bytes.value());
  if (!batch.ok()) return make_err(std::move(batch).error());
  // The batch carries its own author and key version; a mismatch means it was listed under an
  // entry it wasn't written for.
  if (batch->device != entry.author || batch->key_version != entry.key_version) {
    return make_err(
        AccountError::message("Sync batch " + std::to_string(seq) + " names a different author or key than its entry."));
  }
  return std::move(batch->ops);
}

Result<VerifiedHistory, AccountError> verify_sync_entries(std::string_view account_id, const account::Roster& roster,
                                                          const HeldKeys& vault_keys, int64_t target,
                                                          const EntryPages& pages) {
  EntryChain chain;
  std::optional<crypto::Digest32> first_hash;
  int64_t first_roster_seq = 0;
  // Only fills the parameter: with download false, open_sync_entry returns before it would call
  // fetch.
  const BatchFetch no_fetch = [](std::string_view, int64_t) -> Result<crypto::Bytes, AccountError> {
    return make_err(AccountError::message("nothing is downloaded while a history is verified"));
  };
  account::PagedWalk walk("the sync history");
  bool more = true;
  while (more && chain.seq < target) {
    auto page = pages(chain.seq);
    if (!page.ok()) return make_err(std::move(page).error());
    const Json& answer = page.value();
    const bool has_entries = answer.is_object() && answer.contains("entries") && answer["entries"].is_array();
    // chain.seq is still below target here, so leaving the loop ends in the error after it.
    if (!has_entries) break;
    for (const Json& row : answer["entries"]) {
      // A page may run past target; the rest stays unread so that the chain ends exactly there.
      if (chain.seq >= target) break;
      const auto entry = parse_sync_entry(row);
      if (!entry) return make_err(AccountError::message("The server sent a malformed sync entry."));
      auto opened = open_sync_entry(account_id, roster, vault_keys, chain, *entry, row, false, no_fetch);
      if (!opened.ok()) return make_err(std::move(opened).error());
      if (entry->seq == 1) {
        first_hash = opened->hash;
        first_roster_seq = entry->roster_seq;
      }
      // Discarded entries move the chain on as well, since opening them succeeds.
      chain = EntryChain{opened->hash, entry->seq, entry->roster_seq};
    }
    const auto flag = answer.find("more");
    more = flag != answer.end() && flag->is_boolean() && flag->get<bool>();
    // Asked only when another page is about to be fetched; an error from it ends the verification.
    if (more && chain.seq < target) TQ_TRY(walk.go_on(answer["entries"].size(), std::to_string(chain.seq)));
  }
  // A target of 0 or less never enters the loop and leaves first_hash unset, so it is an error and
  // not an empty history.
  if (!first_hash || chain.seq != target) {
    return make_err(
        AccountError::message("The server's sync history doesn't reach a position it claims to have. Not trusting it."));
  }
  return VerifiedHistory{crypto::encode_base64url(*first_hash), crypto::encode_base64url(chain.prev_hash),
                         first_roster_seq};
}

Result<VerifiedHistory, AccountError> fetch_sync_entries(account::Account& account, std::string_view account_id,
                                                         const account::Roster& roster, const HeldKeys& vault_keys,
                                                         int64_t target) {
  auto keys = account::require_device_keys(account);
  if (!keys.ok()) return make_err(std::move(keys).error());
  // Holds references to account and keys, so it must not outlive this call. The device keys are
  // loaded once for all pages.
  const EntryPages pages = [&](int64_t after) {
    return account::signed_call(account, keys.value(), "GET", "/v1/sync/entries?after=" + std::to_string(after));
  };
  return verify_sync_entries(account_id, roster, vault_keys, target, pages);
}

}  // namespace tq::sync_frames
