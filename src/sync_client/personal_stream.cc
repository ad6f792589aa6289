#include "sync_client/personal_stream.h"

#include <algorithm>
#include <mutex>
#include <span>
#include <utility>

#include "account/device_keys.h"
#include "account/paged_walk.h"
#include "account/roster_fetch.h"
#include "account/service_call.h"
#include "account/vault_keys.h"
#include "account/vault_receive.h"
#include "account/vault_rotate.h"
#include "account/wire_fields.h"
#include "base/log.h"
#include "crypto/base64url.h"
#include "account/sync_seen.h"
#include "sync_frames/batch_download.h"
#include "sync_frames/batch_upload.h"
#include "sync_frames/sealed_batch.h"
#include "sync_frames/sync_entry.h"
#include "sync_frames/sync_entry_open.h"
#include "workers/worker_pool.h"

namespace tq::sync_client {

using account::AccountError;
using Json = nlohmann::ordered_json;

namespace {

// The pieces of a base's text written ahead of its compression, per thread
// of the pool: enough to keep the stream fed, few enough that pieces written
// past the limit cost little (each is some 1 MB at 512 memories).
constexpr size_t kBasePiecesAhead = 2;

// The base-too-large mark. A holder that threw while holding the lock
// leaves the mark alone from then on: the mutex is never left poisoned
// here, since nothing under it can throw.
struct BaseMark {
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> at;
};

BaseMark& base_mark() {
  static BaseMark mark;
  return mark;
}

struct HeadAnswer {
  int64_t head_seq = 0;
  std::string first_hash;
  int64_t latest_base_seq = 0;
  bool writable = true;
  int64_t entries_since_base = 0;
  int64_t bytes_since_base = 0;
  int64_t base_bytes = 0;
};

int64_t integer_or_zero(const Json& answer, const char* name) {
  return account::integer_member<int64_t>(answer, name).value_or(0);
}

HeadAnswer read_head(const Json& answer) {
  HeadAnswer head;
  if (!answer.is_object()) return head;
  head.head_seq = integer_or_zero(answer, "head_seq");
  head.first_hash = account::text_member(answer, "first_hash").value_or("");
  head.latest_base_seq = integer_or_zero(answer, "latest_base_seq");
  const auto writable = answer.find("writable");
  head.writable = !(writable != answer.end() && writable->is_boolean() && !writable->get<bool>());
  head.entries_since_base = integer_or_zero(answer, "entries_since_base");
  head.bytes_since_base = integer_or_zero(answer, "bytes_since_base");
  head.base_bytes = integer_or_zero(answer, "base_bytes");
  return head;
}

Result<HeadAnswer, AccountError> fetch_head(const account::Account& account, const account::DeviceKeys& keys) {
  TQ_ASSIGN_OR_RETURN(Json answer, account::signed_call(account, keys, "GET", "/v1/sync/head"));
  return read_head(answer);
}

AccountError ends_before(int64_t head_seq, int64_t n) {
  return AccountError::message("The server's sync history ends at " + std::to_string(head_seq) + ", before entry " +
                               std::to_string(n) + " which this computer already has. Not trusting it.");
}

AccountError older_history() {
  return AccountError::message("The server is offering an older sync history than this computer has seen. Not using it.");
}

PullOutcome new_history(std::optional<int64_t> synced_through) {
  if (synced_through) {
    base::log_untagged(
        "tavelquorn: the server has no sync history for this account, though this computer had synced through entry "
        "{}. Starting a new one from this computer's memories.",
        *synced_through);
  }
  PullOutcome out;
  out.new_history = true;
  return out;
}

bool flag_true(const Json& answer, const char* name) {
  const auto it = answer.is_object() ? answer.find(name) : answer.end();
  return it != answer.end() && it->is_boolean() && it->get<bool>();
}

// What the pull needs once it is prepared.
struct Prepared {
  account::DeviceKeys keys;
  std::string account_id;
  account::Roster roster;
  account::VaultKeyMap vault_keys;
  HeadAnswer head;
  std::optional<state::Seen> seen;
};

Result<Prepared, AccountError> prepare_pull(account::Account& account) {
  TQ_ASSIGN_OR_RETURN(account::DeviceKeys keys, account::require_device_keys(account));
  TQ_ASSIGN_OR_RETURN(std::string account_id, account.require_account_id());
  TQ_ASSIGN_OR_RETURN(account::ReceivedVaultKeys received, account::receive_vault_keys_with_roster(account));
  account::Roster roster;
  if (received.roster) {
    roster = std::move(*received.roster);
  } else {
    TQ_ASSIGN_OR_RETURN(roster, account::refresh_roster(account));
  }
  TQ_ASSIGN_OR_RETURN(account::VaultKeyMap vault_keys, account::load_vault_keys(account));
  TQ_ASSIGN_OR_RETURN(HeadAnswer head, fetch_head(account, keys));
  std::optional<state::Seen> seen = sync::load_sync_seen(account);
  return Prepared{std::move(keys), std::move(account_id), std::move(roster), std::move(vault_keys), std::move(head),
                  std::move(seen)};
}

// Where the pull starts, or the outcome that ends it before any entry.
struct Start {
  int64_t at = 0;
  std::string first_hash;  // learned on the way
  std::optional<Result<PullOutcome, AccountError>> ends;
};

Start ended(Result<PullOutcome, AccountError> outcome) {
  Start s;
  s.ends.emplace(std::move(outcome));
  return s;
}

// Judges a history that is not the position's.
Result<PullOutcome, AccountError> judge_other_history(const sync::SyncPosition& p,
                                                      const sync_frames::VerifiedHistory& v) {
  if (std::find(p.retired_first.begin(), p.retired_first.end(), v.first_hash) != p.retired_first.end()) {
    return make_err(older_history());
  }
  if (std::max(p.roster_seq, p.min_first_roster) <= v.first_roster_seq) return new_history(std::nullopt);
  return make_err(older_history());
}

Start choose_start(account::Account& account, Prepared& prep, const sync::SyncPosition& p) {
  const HeadAnswer& head = prep.head;
  const std::optional<state::Seen>& s = prep.seen;
  if (p.seq == 0 && p.first_hash.empty()) return Start{};
  if (p.seq == 0 && s && s->seq >= 1 && head.head_seq == 0) return ended(new_history(s->seq));
  if (p.seq == 0) {
    if (s && sync::seen_ahead_of_server(*s, p.first_hash, head.head_seq)) {
      return ended(make_err(ends_before(head.head_seq, s->seq)));
    }
    return Start{};
  }
  if (head.head_seq == 0) return ended(new_history(p.seq));
  if (p.first_hash.empty()) {
    if (head.head_seq < p.seq) return ended(make_err(ends_before(head.head_seq, p.seq)));
    auto v = sync_frames::fetch_sync_entries(account, prep.account_id, prep.roster, prep.vault_keys, p.seq);
    if (!v.ok()) return ended(make_err(std::move(v).error()));
    if (v->hash == p.hash) return Start{p.seq, v->first_hash, std::nullopt};
    return ended(judge_other_history(p, v.value()));
  }
  if (head.first_hash != p.first_hash) {
    auto v = sync_frames::fetch_sync_entries(account, prep.account_id, prep.roster, prep.vault_keys, 1);
    if (!v.ok()) return ended(make_err(std::move(v).error()));
    if (v->first_hash != p.first_hash) return ended(judge_other_history(p, v.value()));
  }
  if (p.seq <= head.head_seq) return Start{p.seq, {}, std::nullopt};
  return ended(make_err(ends_before(head.head_seq, p.seq)));
}

// The row a pull asked for again at its position: the entry this computer
// applied or pushed there, whose hash the position holds.
Status<AccountError> check_entry_at_position(std::string_view account_id, const sync::SyncPosition& p,
                                             const Json& row) {
  const auto entry = sync_frames::parse_sync_entry(row);
  if (!entry) return make_err(AccountError::message("The server sent a malformed sync entry."));
  if (entry->seq != p.seq || sync_frames::sync_entry_hash(*entry, account_id) != decode_head_hash(p.hash)) {
    return make_err(AccountError::message("The server's sync entry " + std::to_string(p.seq) +
                                          " is not the one this computer already has there: the account's sync "
                                          "history was changed behind it. Not trusting it."));
  }
  return {};
}

// The sealed bytes of the batches a pull opens side by side at the most.
constexpr int64_t kOpenWindowBytes = int64_t{128} << 20;

// An entry of a page trusted in log order, its batch still to open.
struct Checked {
  sync_frames::SyncEntry entry;
  const Json* row = nullptr;
  crypto::Digest32 hash{};
  bool download = false;
};

}  // namespace

crypto::Digest32 decode_head_hash(std::string_view text) {
  return account::decode_exact<32>(text).value_or(crypto::Digest32{});
}

void mark_base_too_large(std::chrono::steady_clock::time_point at) {
  std::lock_guard lock(base_mark().mutex);
  base_mark().at = at;
}

std::optional<std::chrono::steady_clock::time_point> base_too_large_since() {
  std::lock_guard lock(base_mark().mutex);
  return base_mark().at;
}

void clear_base_too_large_mark() {
  std::lock_guard lock(base_mark().mutex);
  base_mark().at.reset();
}

namespace {

Result<PullOutcome, AccountError> pull_prepared(account::Account& account, Prepared& prep,
                                                const sync::SyncPosition& p, workers::WorkerPool& workers) {
  Start start = choose_start(account, prep, p);
  if (start.ends) return std::move(*start.ends);

  const HeadAnswer& head = prep.head;
  const int64_t a = start.at;
  const int64_t base_target =
      (a + 1 < head.latest_base_seq && head.latest_base_seq <= head.head_seq) ? head.latest_base_seq : 0;
  sync_frames::EntryChain chain{decode_head_hash(p.hash), a, p.roster_seq};
  const sync_frames::BatchFetch fetch = [](std::string_view url, int64_t length) {
    return sync_frames::download_batch(url, length);
  };

  PullOutcome out;
  out.pulled.first_hash = start.first_hash;
  account::PagedWalk walk("the sync history");
  // The first page starts one entry early: the entry at the position must
  // still be the one applied or pushed there. Otherwise a service could
  // show this computer and another one different entries at one place, and
  // a change acknowledged here would vanish from the account's log unseen.
  bool check_position_entry = a >= 1;
  for (;;) {
    const int64_t after = check_position_entry ? chain.seq - 1 : chain.seq;
    TQ_ASSIGN_OR_RETURN(Json answer, account::signed_call(account, prep.keys, "GET",
                                                          "/v1/sync/entries?after=" + std::to_string(after)));
    const bool more = flag_true(answer, "more");
    out.pulled.more = more;
    const Json no_rows = Json::array();
    const Json& all_rows =
        answer.is_object() && answer.contains("entries") && answer["entries"].is_array() ? answer["entries"] : no_rows;
    std::span<const Json> rows(all_rows.get_ref<const Json::array_t&>());
    if (std::exchange(check_position_entry, false) && !rows.empty()) {
      TQ_TRY(check_entry_at_position(prep.account_id, p, rows.front()));
      rows = rows.subspan(1);
    }
    // The entries are checked in log order, their batches then opened side
    // by side; an entry that ends the pull ends it after the batches of
    // those before it (and its own, when that came first) are opened, so
    // the pull fails as one walk in log order would.
    std::vector<Checked> checked;
    std::optional<Result<PullOutcome, AccountError>> ends;
    for (const Json& row : rows) {
      const auto entry = sync_frames::parse_sync_entry(row);
      if (!entry) {
        ends.emplace(make_err(AccountError::message("The server sent a malformed sync entry.")));
        break;
      }
      auto opened = sync_frames::open_sync_entry(prep.account_id, prep.roster, prep.vault_keys, chain, *entry, row,
                                                 false, fetch);
      if (!opened.ok()) {
        ends.emplace(make_err(std::move(opened).error()));
        break;
      }
      checked.push_back(Checked{*entry, &row, opened->hash, entry->seq >= base_target && !opened->discarded});
      if (entry->seq == 1) {
        const std::string first = crypto::encode_base64url(opened->hash);
        switch (p.classify_history(first, entry->roster_seq)) {
          case sync::HistoryRelation::kOlder:
            ends.emplace(make_err(older_history()));
            break;
          case sync::HistoryRelation::kDifferent:
            ends.emplace(new_history(std::nullopt));
            break;
          case sync::HistoryRelation::kSame:
            if (a == 0 && prep.seen && sync::seen_ahead_of_server(*prep.seen, first, head.head_seq)) {
              ends.emplace(make_err(ends_before(head.head_seq, prep.seen->seq)));
            }
            break;
        }
      }
      if (!ends && base_target != 0 && entry->seq == base_target && (entry->kind != "base" || opened->discarded)) {
        ends.emplace(make_err(AccountError::message("The server pointed at sync entry " + std::to_string(entry->seq) +
                                                    " as a base, but it isn't one. Not skipping anything.")));
      }
      if (ends) break;
      chain = sync_frames::EntryChain{opened->hash, entry->seq, entry->roster_seq};
    }
    std::vector<std::optional<Result<std::vector<records::SyncOp>, AccountError>>> batches(checked.size());
    // A window of entries opened together holds at most kOpenWindowBytes of
    // sealed batches (or one larger batch), so that a page of large batches
    // is not downloaded and expanded all at once.
    for (size_t first = 0; first < checked.size();) {
      size_t end = first;
      int64_t window_bytes = 0;
      for (; end < checked.size(); ++end) {
        const int64_t bytes = checked[end].download ? std::max<int64_t>(checked[end].entry.bytes, 0) : 0;
        if (end != first && window_bytes + bytes > kOpenWindowBytes) break;
        window_bytes += bytes;
      }
      workers.run(end - first, [&](size_t n) {
        const size_t i = first + n;
        if (checked[i].download)
          batches[i] = sync_frames::open_entry_batch(prep.account_id, prep.vault_keys, checked[i].entry,
                                                     *checked[i].row, fetch);
      });
      // A failed batch is the pull's answer; those after it need no download.
      if (std::any_of(batches.begin() + static_cast<std::ptrdiff_t>(first),
                      batches.begin() + static_cast<std::ptrdiff_t>(end),
                      [](const auto& batch) { return batch && !batch->ok(); }))
        break;
      first = end;
    }
    for (auto& batch : batches)
      if (batch && !batch->ok()) return make_err(std::move(*batch).error());
    if (ends) return std::move(*ends);
    for (size_t i = 0; i < checked.size(); ++i) {
      const sync_frames::SyncEntry& entry = checked[i].entry;
      std::vector<records::SyncOp> ops;
      if (batches[i]) ops = std::move(*batches[i]).value();
      out.pulled.entries.push_back(sync::PulledEntry{entry.seq, entry.roster_seq, checked[i].hash, std::move(ops)});
    }
    if (more) TQ_TRY(walk.go_on(all_rows.size(), std::to_string(chain.seq)));
    // A page that held only the entry at the position is not yet the pull.
    if (more && rows.empty() && !all_rows.empty()) continue;
    if (!(chain.seq < base_target && more)) break;
  }
  if (base_target != 0 && chain.seq < base_target) {
    return make_err(AccountError::message("The server said sync entry " + std::to_string(base_target) +
                                          " is a base but didn't send it. Not skipping anything."));
  }
  return out;
}

}  // namespace

Result<PullOutcome, AccountError> pull_sync_entries(account::Account& account, const sync::SyncPosition& p,
                                                     workers::WorkerPool& workers) {
  TQ_ASSIGN_OR_RETURN(Prepared prep, prepare_pull(account));
  auto pulled = pull_prepared(account, prep, p, workers);
  if (pulled.ok()) pulled->roster = std::move(prep.roster);
  return pulled;
}

namespace {

// What sealing a batch needs: this computer's keys and identity on the
// refreshed roster, and the roster's current vault key.
struct UploadKey {
  account::DeviceKeys keys;
  std::string account_id;
  account::Roster roster;
  std::string device_id;
  account::VaultKey key;
};

// Steps 1 to 4 of an upload, on the roster the turn's pull verified when
// given, else on one refreshed now. A roster that asks for a rotation of
// the vault key is rotated (then refreshed) only when `may_rotate`;
// otherwise there is no key yet.
Result<std::optional<UploadKey>, AccountError> upload_key(account::Account& account, bool may_rotate,
                                                          const account::Roster* verified) {
  TQ_ASSIGN_OR_RETURN(account::DeviceKeys keys, account::require_device_keys(account));
  TQ_ASSIGN_OR_RETURN(std::string account_id, account.require_account_id());
  account::Roster roster;
  if (verified) {
    roster = *verified;
  } else {
    TQ_ASSIGN_OR_RETURN(roster, account::refresh_roster(account));
  }
  if (roster.removal_pending) {
    if (!may_rotate) return std::optional<UploadKey>();
    TQ_TRY(account::rotate_vault_key(account));
    TQ_ASSIGN_OR_RETURN(roster, account::refresh_roster(account));
  }
  std::string device_id = keys.fingerprint();
  if (!roster.is_active_device(device_id)) {
    return make_err(AccountError::message("This computer isn't on the vault's roster, so it can't sync."));
  }
  TQ_ASSIGN_OR_RETURN(account::VaultKeyMap vault_keys, account::load_vault_keys(account));
  const auto current = vault_keys.find(roster.current_version);
  if (current == vault_keys.end()) {
    return make_err(AccountError::message("This computer lacks the current vault key. Sync keys first."));
  }
  const account::VaultKey key{current->second, current->first};
  return std::optional<UploadKey>(
      UploadKey{std::move(keys), std::move(account_id), std::move(roster), std::move(device_id), key});
}

}  // namespace

std::optional<SealingKey> sealing_key(account::Account& account, const account::Roster* verified) {
  // Whatever keeps the key from hand here keeps it from the upload too,
  // which then says why.
  auto key = upload_key(account, false, verified);
  if (!key.ok() || !*key) return std::nullopt;
  return SealingKey{(*key)->key, std::move((*key)->account_id), std::move((*key)->device_id)};
}

std::vector<std::optional<SealedAhead>> seal_ahead(const SealingKey& with,
                                                   const std::vector<const sync::PendingUpload*>& pending,
                                                   workers::WorkerPool& workers) {
  std::vector<std::optional<SealedAhead>> sealed(pending.size());
  workers.run(pending.size(), [&](size_t i) {
    if (pending[i]->kind != "ops") return;
    auto batch = sync_frames::encrypt_sync_batch(with.key, with.account_id, with.device_id, pending[i]->ops);
    if (!batch.ok()) return;
    std::string digest = crypto::sha256_hex(*batch);
    sealed[i] = SealedAhead{with.key.version, std::move(batch).value(), std::move(digest)};
  });
  return sealed;
}

Result<UploadOutcome, AccountError> upload_sync_batches(account::Account& account, const sync::SyncPosition& p,
                                                        const sync::PendingUpload& pending,
                                                        std::optional<SealedAhead> ahead,
                                                        workers::WorkerPool* workers,
                                                        const account::Roster* verified) {
  TQ_ASSIGN_OR_RETURN(std::optional<UploadKey> prepared, upload_key(account, true, verified));
  UploadKey& with = *prepared;
  const account::DeviceKeys& keys = with.keys;
  const std::string& account_id = with.account_id;
  const account::Roster& roster = with.roster;
  const std::string& device_id = with.device_id;
  const account::VaultKey& key = with.key;
  crypto::Bytes sealed;
  std::string blob_sha256;
  if (pending.kind == "base") {
    // A whole store's base is often far past the limit: it is given up as
    // soon as the seal passes it, not sealed whole to be dropped. Its
    // compression, the longest step of a first sync's base, runs on as many
    // threads as the pool has, so the give-up comes that much sooner.
    sync_frames::PieceRunner run;
    size_t compress_threads = 0;
    if (workers) {
      compress_threads = workers->parallelism();
      run = [workers](size_t n, const std::function<void(size_t)>& prepare, const std::function<void(size_t)>& apply) {
        workers->run_in_order(n, kBasePiecesAhead * workers->parallelism(), prepare, apply);
      };
    }
    TQ_ASSIGN_OR_RETURN(std::optional<crypto::Bytes> base,
                        sync_frames::encrypt_sync_base(key, account_id, device_id, pending.ops, run, compress_threads));
    if (!base) {
      mark_base_too_large(std::chrono::steady_clock::now());
      return UploadOutcome{UploadOutcome::Kind::kBaseTooLarge, {}};
    }
    sealed = std::move(*base);
  } else {
    // A batch sealed ahead under the key still current is the same batch;
    // under an older one it is sealed again.
    if (ahead && ahead->key_version == key.version) {
      sealed = std::move(ahead->sealed);
      blob_sha256 = std::move(ahead->sha256);
    } else {
      TQ_ASSIGN_OR_RETURN(sealed, sync_frames::encrypt_sync_batch(key, account_id, device_id, pending.ops));
    }
    TQ_TRY(sync_frames::check_sealed_batch_size(sealed.size()));
  }

  if (blob_sha256.empty()) blob_sha256 = crypto::sha256_hex(sealed);
  Json upload = Json::object();
  upload["sha256"] = blob_sha256;
  upload["bytes"] = static_cast<uint64_t>(sealed.size());
  TQ_ASSIGN_OR_RETURN(Json answer, account::signed_call(account, keys, "POST", "/v1/sync/uploads", &upload));
  if (!flag_true(answer, "exists")) {
    const std::string url = answer.is_object() ? account::text_member(answer, "url").value_or("") : std::string();
    const Json headers = answer.is_object() && answer.contains("headers") ? answer["headers"] : Json();
    auto put = sync_frames::put_batch(url, headers, sealed);
    if (!put.ok()) {
      if (put.error().refused) return make_err(std::move(*put.error().refused));
      return make_err(AccountError::message("Uploading a sync batch failed: " + put.error().cause));
    }
  }

  sync_frames::SyncEntry entry;
  entry.seq = p.seq + 1;
  entry.prev_hash = decode_head_hash(p.hash);
  entry.kind = pending.kind;
  entry.blob_sha256 = blob_sha256;
  entry.bytes = static_cast<int64_t>(sealed.size());
  entry.key_version = roster.current_version;
  entry.author = device_id;
  entry.roster_seq = static_cast<int64_t>(roster.head_seq);
  entry.roster_hash = roster.head_hash;
  const crypto::Signature64 signature =
      keys.signing.sign(crypto::bytes_of(sync_frames::sync_entry_signing_text(entry, account_id)));
  entry.signature.assign(signature.begin(), signature.end());

  Json request = Json::object();
  request["seq"] = entry.seq;
  request["prev_hash"] = crypto::encode_base64url(entry.prev_hash);
  request["kind"] = entry.kind;
  request["blob_sha256"] = entry.blob_sha256;
  request["bytes"] = entry.bytes;
  request["key_version"] = entry.key_version;
  request["roster_seq"] = entry.roster_seq;
  request["roster_hash"] = crypto::encode_base64url(entry.roster_hash);
  request["signature"] = crypto::encode_base64url(entry.signature);
  auto appended = account::signed_call(account, keys, "POST", "/v1/sync/entries", &request);
  if (!appended.ok()) {
    const AccountError& error = appended.error();
    if (error.kind == AccountError::Kind::kApi && error.api.status == 409 && error.api.code == "sync_conflict") {
      return UploadOutcome{UploadOutcome::Kind::kConflict, {}};
    }
    return make_err(std::move(appended).error());
  }
  return UploadOutcome{UploadOutcome::Kind::kPushed,
                       sync::PushedHead{entry.seq, entry.roster_seq, sync_frames::sync_entry_hash(entry, account_id)}};
}

Result<bool, AccountError> sync_head_status(account::Account& account) {
  if (const auto since = base_too_large_since(); since && std::chrono::steady_clock::now() - *since < kBaseRetryAfter) {
    return false;
  }
  TQ_ASSIGN_OR_RETURN(account::DeviceKeys keys, account::require_device_keys(account));
  TQ_ASSIGN_OR_RETURN(HeadAnswer head, fetch_head(account, keys));
  if (!head.writable || head.head_seq == 0) return false;
  return head.entries_since_base >= kBaseDueEntries ||
         head.bytes_since_base > std::max(head.base_bytes, kBaseDueBytesFloor);
}

}  // namespace tq::sync_client
