/*
 * Decides whether entries served for a shared partition may be believed, and whether the served
 * history is still the one a cursor was built on. check_shared_entry judges one entry against a
 * chain position, the organisation log and its author's roster. It changes neither the chain nor
 * the author positions, so the caller must advance both after each accepted entry, as
 * fetch_shared_entries does while walking from entry 1. fetch_new_shared_entries uses such walks
 * to choose between continuing, restarting and adopting a first hash, and restart_shared_cursor
 * builds the cursor that remembers what a restart gave up.
 */
#include "sync_team/shared_entries.h"

#include <algorithm>

#include "account/device_keys.h"
#include "account/paged_walk.h"
#include "account/roster.h"
#include "account/service_call.h"
#include "account/teams_folder.h"
#include "account/wire_fields.h"
#include "crypto/base64url.h"
#include "crypto/ed25519.h"
#include "sync_frames/batch_download.h"
#include "sync_frames/sealed_batch.h"
#include "sync_team/team_paths.h"

namespace tq::sync_team {

using Json = nlohmann::ordered_json;
using account::OrgState;
using sync_frames::SharedEntry;

namespace {

// Bounds the list a cursor carries through repeated restarts. A first hash that has dropped off it
// is no longer recognised as retired, so only the organisation log floor can still refuse that
// history.
constexpr size_t kRetiredFirstKept = 32;

AccountError entry_refusal(int64_t seq, std::string_view what) {
  return AccountError::message("Shared entry " + std::to_string(seq) + " " + std::string(what));
}

// The text form of the head before any entry. cursor_head_hash turns it back into the zeros a new
// SharedChain starts with, which entry 1 must name as its prev_hash.
std::string zero_hash_text() { return crypto::encode_base64url(crypto::Digest32{}); }

}  // namespace

AccountError older_shared_history() {
  return AccountError::message("The server is offering an older shared history than this computer has seen. Not using it.");
}

crypto::Digest32 cursor_head_hash(const state::SyncCursorMeta& cursor) {
  crypto::Digest32 out{};
  const auto bytes = crypto::decode_base64url(cursor.hash);
  // The size test keeps a decoded value of another length from overrunning or half filling the
  // fixed 32-byte digest.
  if (bytes && bytes->size() == out.size()) std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// The checks run in order and the first failure returns. The chain, log and access rules come
// before the roster lookup and the signature, and nothing is downloaded until all of them have
// passed.
Result<std::vector<records::SyncOp>, AccountError> check_shared_entry(
    account::Account& account, std::string_view org_id, std::string_view partition_id, const OrgState& state,
    account::OrgContext& context, const SharedChain& chain, const AuthorRosters& authors, const SharedEntry& entry,
    const Json& row, bool download, const PartitionKeys& keys) {
  const int64_t seq = entry.seq;
  // With the chain at 4, only entry 5 naming entry 4's hash passes; a repeat, a gap or a fork is
  // refused.
  if (seq != chain.seq + 1 || entry.prev_hash != chain.head_hash) {
    return make_err(entry_refusal(seq, "doesn't continue the history this computer has."));
  }
  crypto::Digest32 expected_org{};
  if (entry.org_seq < 0 || entry.org_seq > static_cast<int64_t>(state.entry_hashes.size())) {
    return make_err(entry_refusal(seq, "names an org log this computer doesn't have."));
  }
  // Positions count from 1 while entry_hashes counts from 0, so position 3 is compared with
  // element 2. Position 0 means no log entry yet and must come with a zero hash.
  if (entry.org_seq > 0) expected_org = state.entry_hashes[static_cast<size_t>(entry.org_seq - 1)];
  if (entry.org_hash != expected_org) {
    return make_err(entry_refusal(seq, "names an org log this computer doesn't have."));
  }
  if (entry.org_seq < chain.org_position) {
    return make_err(entry_refusal(seq, "names an older org log head than the entry before it."));
  }
  // Access is looked up at the position the entry names, not at the log's head, so an entry
  // written before its author lost access stays acceptable when history is read again.
  if (state.access_at(partition_id, entry.author_account, entry.org_seq) != "write") {
    return make_err(entry_refusal(seq, "is by someone without write access at the time."));
  }
  // Dated before its author lost write access, yet appended after this
  // computer had seen the loss: a removed member writing under the old key.
  if (entry.org_seq < chain.seen_org_position &&
      state.access_at(partition_id, entry.author_account, chain.seen_org_position) != "write") {
    // For example, an entry naming position 4 is refused when the chain had seen position 9 and
    // its author has no write access there. A seen position of 0 never gets here, since org_seq is
    // not negative.
    return make_err(entry_refusal(seq, "is dated before its author lost write access but came after that. "
                                       "Not applying it."));
  }
  const auto key_in_force = state.partition_key_at(partition_id, entry.org_seq);
  if (!key_in_force || key_in_force->first != entry.pk_version) {
    return make_err(entry_refusal(seq, "uses a partition key the log wasn't on."));
  }
  // The version can match and still be refused: between a loss of access and the next key event,
  // the log's current key is one the departed member knows.
  if (state.key_outdated_at(partition_id, entry.org_seq)) {
    return make_err(entry_refusal(seq, "was written after someone lost access, under the key they still had."));
  }
  const auto member = state.members.find(entry.author_account);
  if (member == state.members.end()) {
    return make_err(entry_refusal(seq, "is by someone the org log never added."));
  }
  TQ_ASSIGN_OR_RETURN(const account::MemberRoster* roster,
                      context.member_roster(account, org_id, entry.author_account, member->second.identity));
  if (entry.author_roster_seq < 0 || static_cast<uint64_t>(entry.author_roster_seq) > roster->roster.head_seq) {
    return make_err(entry_refusal(seq, "names a roster head its author doesn't have."));
  }
  // Naming the same position again is fine; after 5, a 4 is refused. The map is only read here, so
  // the rule holds only if the caller runs note_author_roster on accepted entries.
  const auto earlier = authors.find(entry.author_account);
  if (earlier != authors.end() && entry.author_roster_seq < earlier->second) {
    return make_err(entry_refusal(seq, "names an older device list of its author than an earlier entry did. Not applying it."));
  }
  const auto device_key = account::key_valid_at(roster->roster, entry.author_device, entry.author_roster_seq);
  if (!device_key) return make_err(entry_refusal(seq, "is from a device that wasn't its author's."));
  const std::string signed_text = sync_frames::shared_entry_signing_text(entry, org_id, partition_id);
  if (!crypto::verify_ed25519(*device_key, crypto::bytes_of(signed_text), entry.signature)) {
    return make_err(entry_refusal(seq, "has a bad signature."));
  }
  // The hash is computed from the parsed entry and compared with the one in the row. Sizes are
  // compared first because std::equal reads as many bytes from own_hash as the row supplied.
  const auto hash = row.is_object() ? account::bytes_member(row, "hash") : std::nullopt;
  const crypto::Digest32 own_hash = sync_frames::shared_entry_hash(entry, org_id, partition_id);
  if (!hash || hash->size() != own_hash.size() || !std::equal(hash->begin(), hash->end(), own_hash.begin())) {
    return make_err(entry_refusal(seq, "hash doesn't match its contents."));
  }
  if (entry.kind != "ops" && entry.kind != "base") return make_err(entry_refusal(seq, "has an unknown kind."));
  // The empty list here says only that the entry passed; it tells nothing about what its batch
  // holds. The keys are not used before this point, so callers that skip the download can pass
  // none.
  if (!download) return std::vector<records::SyncOp>();

  const std::string url = account::text_member(row, "url").value_or("");
  TQ_ASSIGN_OR_RETURN(const crypto::Bytes blob, sync_frames::download_batch(url, entry.bytes));
  // The url comes from the row, not from the parsed entry, so this digest is what ties the
  // downloaded bytes to the entry. It is compared before any decryption.
  if (crypto::sha256_hex(blob) != entry.blob_sha256) {
    return make_err(AccountError::message("Shared batch " + std::to_string(seq) + " doesn't match its signed hash."));
  }
  TQ_ASSIGN_OR_RETURN(sync_frames::OpenedBatch opened,
                      sync_frames::decrypt_shared_batch(keys, org_id, partition_id, blob));
  if (opened.device != entry.author_device || opened.account != entry.author_account ||
      opened.key_version != entry.pk_version) {
    return make_err(AccountError::message("Shared batch " + std::to_string(seq) +
                                          " names a different author or key than its entry."));
  }
  // A member of a local is not moved implicitly on return, so without std::move the ops would be
  // copied.
  return std::move(opened.ops);
}

void note_author_roster(AuthorRosters& authors, const SharedEntry& entry) {
  auto [it, added] = authors.emplace(entry.author_account, entry.author_roster_seq);
  if (!added) it->second = std::max(it->second, entry.author_roster_seq);
}

// Starts from an empty chain whatever the caller's cursor says, and leaves seen_org_position at 0,
// so the check for entries dated before a loss already seen does not apply during this walk.
Result<HistoryProof, AccountError> fetch_shared_entries(account::Account& account, std::string_view org_id,
                                                        std::string_view partition_id, OrgState& state,
                                                        account::OrgContext& context, int64_t target) {
  TQ_ASSIGN_OR_RETURN(const account::DeviceKeys device, account::require_device_keys(account));
  SharedChain chain;
  AuthorRosters authors;
  const PartitionKeys no_keys;
  std::optional<HistoryProof> proof;
  account::PagedWalk walk("a shared partition's history");
  while (chain.seq < target) {
    TQ_ASSIGN_OR_RETURN(const std::string path, partition_path(org_id, partition_id,
                                                               "/sync/entries?after=" + std::to_string(chain.seq)));
    TQ_ASSIGN_OR_RETURN(const Json answer, account::signed_call(account, device, "GET", path));
    const Json& page = json_array(answer, "entries");
    for (const Json& row : page) {
      if (chain.seq >= target) break;
      const auto entry = sync_frames::parse_shared_entry(row);
      if (!entry) return make_err(AccountError::message("The server sent a malformed shared entry."));
      // An entry may name a log position newer than the one held, so the log is fetched before the
      // entry is judged. If the new log still falls short, check_shared_entry refuses the entry.
      // The caller's state stays replaced even when a later entry fails.
      if (entry->org_seq > state.seq) {
        TQ_ASSIGN_OR_RETURN(state, account::fetch_org_log(account, org_id, context));
      }
      TQ_TRY(check_shared_entry(account, org_id, partition_id, state, context, chain, authors, *entry, row, false,
                                no_keys));
      const crypto::Digest32 hash = sync_frames::shared_entry_hash(*entry, org_id, partition_id);
      if (entry->seq == 1) proof = HistoryProof{crypto::encode_base64url(hash), {}, entry->org_seq};
      note_author_roster(authors, *entry);
      // The chain moves on by the hash computed here, and only after the entry passed, so the next
      // prev_hash is compared with checked contents.
      chain.head_hash = hash;
      chain.seq = entry->seq;
      chain.org_position = std::max(chain.org_position, entry->org_seq);
    }
    if (json_bool(answer, "more") != true) break;
    if (chain.seq < target) TQ_TRY(walk.go_on(page.size(), std::to_string(chain.seq)));
  }
  // Catches a service that says there is no more before the target is reached. A target of 0 also
  // ends here, because no entry 1 was read to fill the proof.
  if (!proof || chain.seq != target) {
    return make_err(AccountError::message(
        "The server's shared history doesn't reach a position it claims to have. Not trusting it."));
  }
  proof->head_hash = crypto::encode_base64url(chain.head_hash);
  return *proof;
}

// Returns a verdict, not entries. A first hash equal to the cursor's skips the walk; a different
// one is settled by reading entry 1 itself, and if that proves to be the known one the length test
// still follows.
Result<SharedHistoryVerdict, AccountError> fetch_new_shared_entries(
    account::Account& account, std::string_view org_id, std::string_view partition_id, OrgState& state,
    account::OrgContext& context, const state::SyncCursorMeta& cursor, int64_t head_seq,
    std::string_view first_hash) {
  using Kind = SharedHistoryVerdict::Kind;
  const auto shorter = [] {
    return AccountError::message("The server's shared history is shorter than the one this computer has. Not trusting it.");
  };
  if (cursor.seq == 0) return SharedHistoryVerdict{Kind::kContinue, {}};
  if (head_seq == 0) return SharedHistoryVerdict{Kind::kRestart, {}};
  const auto older_or_restart = [&](const HistoryProof& proof) -> Result<SharedHistoryVerdict, AccountError> {
    const bool retired = std::find(cursor.retired_first.begin(), cursor.retired_first.end(), proof.first_hash) !=
                         cursor.retired_first.end();
    // With roster_seq 7 and min_first_roster 5 the floor is 7: a new entry 1 at organisation
    // position 6 is refused as older, while one at 7 allows a restart.
    if (retired || proof.first_org_position < std::max(cursor.roster_seq, cursor.min_first_roster)) {
      return make_err(older_shared_history());
    }
    return SharedHistoryVerdict{Kind::kRestart, {}};
  };
  if (!cursor.first_hash.empty()) {
    if (first_hash != cursor.first_hash) {
      TQ_ASSIGN_OR_RETURN(const HistoryProof proof,
                          fetch_shared_entries(account, org_id, partition_id, state, context, 1));
      if (proof.first_hash != cursor.first_hash) return older_or_restart(proof);
    }
  } else {
    if (head_seq < cursor.seq) return make_err(shorter());
    TQ_ASSIGN_OR_RETURN(const HistoryProof proof,
                        fetch_shared_entries(account, org_id, partition_id, state, context, cursor.seq));
    // A cursor without a first hash is matched by its head instead: the walk to the same seq must
    // end on the same hash, and the first hash found on the way is handed back for the caller to
    // keep.
    if (proof.head_hash == cursor.hash) return SharedHistoryVerdict{Kind::kAdoptFirstHash, proof.first_hash};
    return older_or_restart(proof);
  }
  if (head_seq < cursor.seq) return make_err(shorter());
  return SharedHistoryVerdict{Kind::kContinue, {}};
}

std::string shared_binding(std::string_view org_id, std::string_view partition_id) {
  return std::string(org_id) + "/" + std::string(partition_id);
}

std::pair<state::SyncCursorMeta, bool> shared_cursor_for(const std::optional<state::SharedMeta>& meta,
                                                         std::string_view org_id, std::string_view partition_id) {
  const std::string binding = shared_binding(org_id, partition_id);
  const bool seeded = meta && meta->seeded;
  // The account_id field of a shared cursor holds the "org/partition" binding, so a cursor kept
  // for another partition is passed over and counting starts from 0.
  if (meta && meta->cursor && meta->cursor->account_id == binding) return {*meta->cursor, seeded};
  state::SyncCursorMeta fresh;
  fresh.account_id = binding;
  fresh.hash = zero_hash_text();
  return {fresh, seeded};
}

// Only the binding, the retired hashes and the floor carry over; position and first hash return to
// their defaults.
state::SyncCursorMeta restart_shared_cursor(const state::SyncCursorMeta& cursor) {
  state::SyncCursorMeta next;
  next.account_id = cursor.account_id;
  next.retired_first = cursor.retired_first;
  if (!cursor.first_hash.empty() &&
      std::find(next.retired_first.begin(), next.retired_first.end(), cursor.first_hash) == next.retired_first.end()) {
    next.retired_first.push_back(cursor.first_hash);
  }
  // With 33 hashes the single oldest at the front goes. The size test is needed because stepping
  // back 32 from the end of a shorter list would pass its beginning.
  if (next.retired_first.size() > kRetiredFirstKept) {
    next.retired_first.erase(next.retired_first.begin(),
                             next.retired_first.end() - static_cast<std::ptrdiff_t>(kRetiredFirstKept));
  }
  // Taking the larger value means the floor never drops over repeated restarts: 12 and 9 give 12,
  // and a later cursor that reached only 3 keeps 12.
  next.min_first_roster = std::max(cursor.roster_seq, cursor.min_first_roster);
  next.hash = zero_hash_text();
  return next;
}

}  // namespace tq::sync_team
