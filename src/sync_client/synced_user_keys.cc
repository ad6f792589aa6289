/*
 * Brings the user keys saved on this computer and their sealed copies in the account's project
 * stream into agreement. An Attempt reads the stream, merges newer copies into the local key
 * store, sends local changes, and last withdraws copies of keys that were removed here. That order
 * matters: reading sets the stream position and the live copies the later steps use, and sending
 * loads the key list that finish() compares with. The persistent State remembers what was last
 * agreed for each name, so either side's change can be told apart. update_synced_keys_state()
 * repeats the attempt when an append is not accepted, and saves the state whatever the result.
 */
#include "sync_client/synced_user_keys.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <vector>

#include "account/device_keys.h"
#include "account/user_key_list.h"
#include "account/user_key_names.h"
#include "account/user_key_sending.h"
#include "account/vault_keys.h"
#include "base/time.h"
#include "crypto/base64url.h"
#include "crypto/sha256.h"
#include "sync_frames/sealed_key.h"

namespace tq::sync_client {

using account::AccountError;
using state::synced_keys::SeenKey;
using state::synced_keys::State;
using state::synced_keys::Tracked;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kKeyProjectPrefix = "key-";
constexpr uint64_t kSettleSecs = 5;

// Gives 64 random bytes, two draws of 32, as the body of a "delete" entry, which has no sealed key
// to carry.
crypto::Bytes random_filler() {
  crypto::Bytes out;
  for (int i = 0; i < 2; ++i) {
    const crypto::Secret32 part = crypto::random_secret32();
    out.insert(out.end(), part.view().begin(), part.view().end());
  }
  return out;
}

bool same_bytes(crypto::ByteView a, crypto::ByteView b) { return std::ranges::equal(a, b); }

// A downloaded copy after opening. The name comes from inside the sealed blob, so copies can be
// grouped by name only at this point.
struct PulledKey {
  std::string pid;
  std::string name;
  int64_t seq = 0;
  crypto::SecretBytes value;
};

// One attempt over the run's inputs and state.
class Attempt {
 public:
  Attempt(const KeyPassInputs& in, State& state, KeysReport& report)
      : in_(in), state_(state), report_(report), account_id_(in.identity.account_id) {}

  Result<KeyPassOutcome, AccountError> run() {
    // Read only to stop on an unreadable list before anything is fetched or changed. The lookups
    // in merge() cannot report such an error, and would take a key marked local-only for an
    // ordinary one.
    TQ_ASSIGN_OR_RETURN(std::vector<state::user_keys::Saved> unused, saved_entries());
    (void)unused;
    TQ_ASSIGN_OR_RETURN(std::vector<FetchedProjectEntry> entries, fetch_project_entries(in_.identity));
    read_stream(entries);
    TQ_TRY(pull());
    TQ_ASSIGN_OR_RETURN(const bool retry, send());
    if (retry) return KeyPassOutcome::kRetry;
    return finish();
  }

 private:
  Result<std::vector<state::user_keys::Saved>, AccountError> saved_entries() {
    auto index = account::load_user_keys(in_.folder);
    if (!index.ok()) return make_err(AccountError::state(index.error()));
    return std::move(index->saved);
  }

  void read_stream(const std::vector<FetchedProjectEntry>& entries) {
    if (!entries.empty()) {
      position_ = StreamPosition{entries.back().entry.seq, entries.back().hash};
      const std::string origin = crypto::encode_base64url(entries.front().hash);
      // The hash of the first entry identifies the stream. If it differs from the remembered one,
      // sequence numbers and copies recorded for the old stream mean nothing in this one. An empty
      // remembered origin is a first run, not a change.
      const bool changed = !state_.origin.empty() && state_.origin != origin;
      state_.origin = origin;
      if (changed) forget_everything();
    }
    bool any_key_entry = false;
    for (const FetchedProjectEntry& fetched : entries) {
      const ProjectEntry& e = fetched.entry;
      if (!e.project_id.starts_with(kKeyProjectPrefix)) continue;
      any_key_entry = true;
      if (e.kind != "ops" || e.project_id.empty()) continue;
      // Entries are applied in stream order, so the last one decides. A project with an index at 4
      // and a delete at 7 is not live; a further index at 9 makes it live again with sequence 9.
      if (e.op == "index") live_[e.project_id] = fetched;
      if (e.op == "delete") live_.erase(e.project_id);
    }
    // Withdrawn keys still leave their entries behind, so a stream with no key entry at all does
    // not mean that the keys were deleted. Forgetting the tracked keys makes send() treat the
    // local ones as never sent, rather than relying on copies that are not there.
    if (!any_key_entry && !state_.keys.empty()) forget_everything();
  }

  void forget_everything() {
    state_.keys.clear();
    state_.seen.clear();
    state_.hold.clear();
  }

  // Whether a save at saved_at lies more than five seconds back: only then
  // can a later save in the same second not hide behind the same saved_at.
  bool settled(uint64_t saved_at) const {
    const uint64_t now = in_.now_secs ? in_.now_secs() : base::now_unix_ms() / 1000;
    return now != 0 && now > saved_at + kSettleSecs;
  }
  // Gives 0 for a save that is too fresh, so that the time does not match on the next pass and the
  // value is read again. A key saved at 100 and handled at 105 is recorded as 0; handled at 106 it
  // is recorded as 100, and later passes can skip it.
  uint64_t five_second_rule(uint64_t saved_at) const { return settled(saved_at) ? saved_at : 0; }

  // The hash depends on the salt in the state, so hashes can be compared only while that salt
  // stays the same.
  std::string value_hash(std::string_view name, crypto::ByteView value) const {
    return sync_frames::synced_value_hash(state_.salt, account_id_, name, value);
  }

  // The list's questions, each read anew.
  std::optional<state::user_keys::Saved> saved_entry(std::string_view name) const {
    const auto index = account::load_user_keys_or_empty(in_.folder);
    for (const auto& saved : index.saved) {
      if (saved.name == name) return saved;
    }
    return std::nullopt;
  }
  bool is_local_only(std::string_view name) const {
    const auto saved = saved_entry(name);
    return saved && saved->local_only;
  }
  uint64_t saved_at(std::string_view name) const {
    const auto saved = saved_entry(name);
    return saved ? saved->saved_at : 0;
  }
  // The file key store keeps no cache, so every read here is fresh.
  Result<std::optional<crypto::SecretBytes>, std::string> fresh_value(std::string_view name) {
    if (const auto refused = account::validate_key_name(name)) return make_err(*refused);
    return in_.keys.value(name);
  }

  // Downloads and opens each live copy newer than the one last seen, then merges once per name.
  // Opened copies are marked seen only by the merge, so a download error halfway leaves them to be
  // fetched again on the next pass.
  Status<AccountError> pull() {
    std::vector<std::pair<int64_t, std::string>> by_seq;
    for (const auto& [pid, fetched] : live_) by_seq.emplace_back(fetched.entry.seq, pid);
    std::sort(by_seq.begin(), by_seq.end());
    std::vector<PulledKey> pulled;
    for (const auto& [seq, pid] : by_seq) {
      const FetchedProjectEntry& live = live_.at(pid);
      const auto seen = state_.seen.find(pid);
      if (seen != state_.seen.end() && seen->second.seq >= seq) continue;
      if (!live.url) continue;
      TQ_ASSIGN_OR_RETURN(std::optional<crypto::Bytes> blob, download_project_blob(*live.url, kKeyBlobLimit));
      if (!blob) continue;
      if (blob->size() != static_cast<uint64_t>(live.entry.bytes) || crypto::sha256_hex(*blob) != live.entry.blob_sha256) {
        // The blob does not match the size or hash in its entry. Recording the sequence without a
        // name stops it from being downloaded on each pass; a newer entry for the project is still
        // fetched.
        state_.seen[pid] = SeenKey{seq, std::nullopt};
        report_.skipped += 1;
        continue;
      }
      auto opened = sync_frames::open_synced_key(in_.vault_keys, account_id_, pid, *blob);
      if (!opened.ok()) {
        report_.skipped += 1;
        // A kMissing error is not recorded as seen, so the copy is tried again on a later pass.
        // Other errors would repeat for the same blob, so its sequence is marked as dealt with.
        if (opened.error().kind != AccountError::Kind::kMissing) state_.seen[pid] = SeenKey{seq, std::nullopt};
        continue;
      }
      pulled.push_back(PulledKey{pid, std::move(opened->name), seq, std::move(opened->value)});
    }

    // Project ids are derived from the vault key as well as the name, so one name can have copies
    // under two ids after the current vault key changes. The highest sequence wins, and the older
    // copies are marked seen along with it.
    std::map<std::string, std::vector<size_t>> by_name;
    for (size_t i = 0; i < pulled.size(); ++i) by_name[pulled[i].name].push_back(i);
    for (const auto& [name, copies] : by_name) {
      size_t latest = copies.front();
      for (size_t i : copies) {
        if (pulled[i].seq > pulled[latest].seq) latest = i;
      }
      const auto mark_seen = [&] {
        for (size_t i : copies) state_.seen[pulled[i].pid] = SeenKey{pulled[i].seq, name};
      };
      merge(name, pulled[latest], mark_seen);
    }
    return {};
  }

  // Settles one pulled copy against the local key. Paths that end without mark_seen() are failures
  // to read or store the local value, and leave the copy to be tried again on the next pass.
  void merge(const std::string& name, const PulledKey& copy, const std::function<void()>& mark_seen) {
    if (account::validate_key_name(name)) {
      report_.skipped += 1;
      mark_seen();
      return;
    }
    const auto tracked = state_.keys.find(name);
    // A copy no newer than the tracked one is ignored: with the key tracked at 20, a leftover
    // under an older id at 14 changes nothing.
    if (tracked != state_.keys.end() && tracked->second.seq >= copy.seq) {
      mark_seen();
      return;
    }
    if (is_local_only(name)) {
      report_.kept_local += 1;
      mark_seen();
      return;
    }
    std::optional<crypto::SecretBytes> local;
    if (saved_entry(name)) {
      auto read = fresh_value(name);
      if (!read.ok()) {
        report_.skipped += 1;
        return;
      }
      local = std::move(read).value();
    }
    const std::string pv = value_hash(name, copy.value.view());
    const auto take_copy = [&]() -> bool {
      auto saved = in_.keys.store_value(name, copy.value.view(), account::LocalChoice::kKeep);
      if (!saved.ok()) {
        report_.skipped += 1;
        return false;
      }
      report_.pulled += 1;
      return true;
    };
    if (!local) {
      if (!take_copy()) return;
      // The save time is looked up after take_copy(), because storing the value may have changed
      // it. The last field is false as the copy came from the stream and was not appended by this
      // pass.
      state_.keys[name] = Tracked{copy.pid, copy.seq, pv, five_second_rule(saved_at(name)), false};
      mark_seen();
      return;
    }
    if (tracked == state_.keys.end()) {
      if (same_bytes(local->view(), copy.value.view())) {
        state_.keys[name] = Tracked{copy.pid, copy.seq, pv, five_second_rule(saved_at(name)), false};
      } else {
        // Both sides hold different values and no agreed value is known, so neither is
        // overwritten: the local key is set to local-only. If that cannot be saved, the name goes
        // into hold, which send() treats the same way until the setting succeeds.
        if (!in_.keys.set_local_only(name, true).ok()) state_.hold.insert(name);
        report_.conflicts += 1;
      }
      mark_seen();
      return;
    }
    const Tracked t = tracked->second;
    const std::string lv = value_hash(name, local->view());
    // The tracked hash is the last agreed value. Say it is A at 10 and a copy B arrives at 15. If
    // the local value is still A, B is stored. If it was edited to C, C stays, and the old hash
    // and save time are kept with sequence 15, so that send() sees the difference and appends C
    // over B.
    if (sync_frames::synced_value_hashes_match(lv, t.vhash)) {
      if (!same_bytes(local->view(), copy.value.view()) && !take_copy()) return;
      state_.keys[name] = Tracked{copy.pid, copy.seq, pv, five_second_rule(saved_at(name)), false};
    } else {
      state_.keys[name] = Tracked{copy.pid, copy.seq, t.vhash, t.saved_at, false};
    }
    mark_seen();
  }

  // One append after the current position; none for a retry.
  Result<std::optional<int64_t>, AccountError> append(const std::string& pid, std::string_view op,
                                                      crypto::ByteView blob) {
    TQ_ASSIGN_OR_RETURN(AppendOutcome outcome,
                        post_project_entry(in_.identity, "ops", pid, op, std::nullopt, 0, 0, blob, position_));
    // Each append is placed after position_, which moves on only when the append is accepted. Any
    // other outcome ends the attempt, and the next one reads the stream anew.
    if (outcome.kind != AppendOutcome::Kind::kAppended) return std::optional<int64_t>();
    position_ = outcome.appended;
    return std::optional<int64_t>(outcome.appended.seq);
  }

  // Whether a "delete" of the project is this computer's to write.
  bool owns_copy(const std::string& pid, const Tracked* t) const {
    const auto live = live_.find(pid);
    if (live != live_.end()) {
      // A live copy counts as this computer's if it wrote the entry, or if the tracked sequence it
      // appended is still the live one. If it appended at 8 and another device wrote at 11, the
      // copy is left alone.
      return live->second.entry.author == in_.device_id || (t && t->own && t->seq == live->second.entry.seq);
    }
    return t && t->own;
  }

  // True when the attempt must end with a retry.
  Result<bool, AccountError> withdraw(const std::string& pid) {
    TQ_ASSIGN_OR_RETURN(std::optional<int64_t> appended, append(pid, "delete", random_filler()));
    if (!appended) return true;
    report_.withdrawn += 1;
    return false;
  }

  Result<bool, AccountError> send() {
    // Loaded anew because pull() may have added keys or made some local-only.
    auto listed = account::load_user_keys(in_.folder);
    if (!listed.ok()) return make_err(AccountError::state(listed.error()));
    index_ = std::move(listed).value();
    list_exists_ = std::filesystem::exists(in_.folder / "user-keys.json");
    if (index_.list_id.empty() && !index_.saved.empty()) {
      (void)account::ensure_user_keys_list_id(in_.folder);
      auto again = account::load_user_keys(in_.folder);
      if (!again.ok()) return make_err(AccountError::state(again.error()));
      index_ = std::move(again).value();
    }
    const bool chosen = account::send_keys_chosen(in_.folder);
    report_.send_held = !chosen;

    for (const state::user_keys::Saved& e : index_.saved) {
      const std::string& n = e.name;
      if (state_.hold.contains(n) && in_.keys.set_local_only(n, true).ok()) state_.hold.erase(n);
      auto tracked = state_.keys.find(n);
      Tracked* t = tracked == state_.keys.end() ? nullptr : &tracked->second;
      // Comes before the check of the sending choice, so a key made local-only is withdrawn even
      // while sending is off.
      if (e.local_only || state_.hold.contains(n)) {
        const std::string sid = t ? t->sid : sync_frames::derive_project_name_key(in_.current, account_id_, n);
        if (owns_copy(sid, t)) {
          TQ_ASSIGN_OR_RETURN(const bool retry, withdraw(sid));
          if (retry) return true;
        }
        state_.keys.erase(n);
        continue;
      }
      if (!chosen) continue;
      const std::string stored = sync_frames::derive_project_name_key(in_.current, account_id_, n);
      // Skips the key without reading its value when time and project id are unchanged and the
      // save is old enough to trust its time.
      if (t && t->saved_at == e.saved_at && t->sid == stored && settled(e.saved_at)) continue;
      auto read = fresh_value(n);
      if (!read.ok() || !read.value()) continue;
      const crypto::SecretBytes value = std::move(*read.value());
      const std::string vn = value_hash(n, value.view());
      // Same value under the same id: nothing to send, and only the save time is brought up to
      // date. A changed vault key gives another id, so the key is then sent again even though its
      // value is the same.
      if (t && sync_frames::synced_value_hashes_match(t->vhash, vn) && t->sid == stored) {
        t->saved_at = five_second_rule(e.saved_at);
        continue;
      }
      // The list is asked again because index_ was loaded earlier: the hold step above may just
      // have set this key local-only, or the user may have done so meanwhile.
      if (is_local_only(n)) continue;
      TQ_ASSIGN_OR_RETURN(crypto::Bytes blob, sync_frames::seal_synced_key(in_.current, account_id_, n, value.view()));
      TQ_ASSIGN_OR_RETURN(std::optional<int64_t> appended, append(stored, "index", blob));
      if (!appended) return true;
      std::optional<std::string> replaced;
      // Must come before the assignment to state_.keys[n], since t points at that same map element
      // and its old id would be overwritten. The old copy is withdrawn after the new one is in the
      // stream, so the key does not go without a copy in between.
      if (t && t->sid != stored && live_.contains(t->sid)) replaced = t->sid;
      // Marks our own entry as seen, so the next pull does not download it again.
      state_.seen[stored] = SeenKey{*appended, n};
      state_.keys[n] = Tracked{stored, *appended, vn, five_second_rule(e.saved_at), true};
      report_.pushed += 1;
      if (replaced) {
        TQ_ASSIGN_OR_RETURN(const bool retry, withdraw(*replaced));
        if (retry) return true;
      }
    }
    return false;
  }

  bool has_saved_entry(const std::string& name) const {
    return std::ranges::any_of(index_.saved, [&](const auto& saved) { return saved.name == name; });
  }

  Result<KeyPassOutcome, AccountError> finish() {
    std::erase_if(state_.hold, [&](const std::string& name) { return !has_saved_entry(name); });
    // Tracked keys with a missing list file or another list id mean that the whole list was lost
    // or replaced, not that the user removed single keys. In that case entries are at most
    // forgotten here, and no copy is withdrawn from the stream.
    const bool replaced = !state_.keys.empty() &&
                          (!list_exists_ || (!state_.list_id.empty() && state_.list_id != index_.list_id));
    if (replaced) {
      if (index_.saved.empty()) return KeyPassOutcome::kDone;
      std::erase_if(state_.keys, [&](const auto& kv) { return !has_saved_entry(kv.first); });
    }
    if (!index_.saved.empty() && !index_.list_id.empty()) state_.list_id = index_.list_id;
    if (replaced) return KeyPassOutcome::kDone;

    // Collected first because the loop below erases from the map. Each name is erased as soon as
    // it is handled, so a retry goes on with the names that remain.
    std::vector<std::string> removed;
    for (const auto& [name, t] : state_.keys) {
      if (!has_saved_entry(name)) removed.push_back(name);
    }
    for (const std::string& name : removed) {
      const Tracked t = state_.keys.at(name);
      if (owns_copy(t.sid, &t)) {
        TQ_ASSIGN_OR_RETURN(const bool retry, withdraw(t.sid));
        if (retry) return KeyPassOutcome::kRetry;
      }
      state_.keys.erase(name);
      state_.hold.erase(name);
    }
    return KeyPassOutcome::kDone;
  }

  const KeyPassInputs& in_;
  State& state_;
  KeysReport& report_;
  const std::string account_id_;
  StreamPosition position_;
  std::map<std::string, FetchedProjectEntry> live_;
  state::user_keys::Index index_;
  bool list_exists_ = false;
};

}  // namespace

Json KeysReport::to_json() const {
  Json out = Json::object();
  out["pulled"] = pulled;
  out["pushed"] = pushed;
  out["withdrawn"] = withdrawn;
  out["kept_local"] = kept_local;
  out["conflicts"] = conflicts;
  out["skipped"] = skipped;
  out["send_held"] = send_held;
  return out;
}

Result<KeyPassOutcome, AccountError> sync_user_keys(const KeyPassInputs& in, State& state, KeysReport& report) {
  return Attempt(in, state, report).run();
}

Result<KeysReport, AccountError> update_synced_keys_state(const KeyPassInputs& in) {
  State state = state::synced_keys::load_state_file(in.folder);
  if (state.salt.empty()) {
    const crypto::Secret32 salt = crypto::random_secret32();
    // The first 16 random bytes, written as 32 hex digits. The salt is kept in the state from then
    // on.
    state.salt = crypto::to_hex(salt.view().subspan(0, 16));
  }
  // Another account has signed in. What was tracked belongs to the former account's stream, and
  // the choice to send keys is switched off, so this computer's keys are not uploaded to the new
  // account until that is chosen again.
  if (!state.account.empty() && state.account != in.identity.account_id) {
    state.keys.clear();
    state.seen.clear();
    state.hold.clear();
    state.origin.clear();
    state.list_id.clear();
    (void)account::save_send_keys_choice(in.folder, false);
  }
  state.account = in.identity.account_id;

  KeysReport report;
  std::optional<AccountError> failure;
  bool done = false;
  // State and report carry over between attempts, so keys sent before a retry are not sent again,
  // and the counts cover the whole pass.
  for (int attempt = 0; attempt < kKeyPassAttempts && !failure && !done; ++attempt) {
    auto outcome = sync_user_keys(in, state, report);
    if (!outcome.ok()) {
      failure = std::move(outcome).error();
    } else {
      done = *outcome == KeyPassOutcome::kDone;
    }
  }
  if (!failure && !done) {
    failure = AccountError::message("Other computers kept saving at the same moment. Try again in a moment.");
  }
  // Saved even after a failure, since entries appended before it are in the stream and must be
  // remembered. The pass's own failure is returned ahead of a failure to save.
  auto saved = state::synced_keys::save_state_file(in.folder, state);
  if (failure) return make_err(std::move(*failure));
  if (!saved.ok()) return make_err(AccountError::state("saving the list of synced keys: " + saved.error().message()));
  return report;
}

Result<Json, std::string> run_key_sync(account::Account& account, const std::filesystem::path& folder) {
  auto identity = load_sync_identity(account);
  if (!identity.ok()) return make_err(identity.error().display());
  auto held = account::vault_keys_for_sync(account);
  if (!held.ok()) return make_err(held.error().display());
  sync_frames::HeldKeys vault_keys;
  // Copies may be sealed under any held version, so all are passed for opening, while the last one
  // in the list is used for sealing and for deriving project ids.
  for (const account::VaultKey& key : held->keys) vault_keys[key.version] = key.key;
  const account::VaultKey current = held->keys.back();
  account::UserKeys keys = account::UserKeys::open(folder);
  const KeyPassInputs in{*identity, keys, vault_keys, current, account::device_fingerprint(account).value_or(""),
                         folder, {}};
  auto report = update_synced_keys_state(in);
  if (!report.ok()) return make_err(report.error().display());
  return report->to_json();
}

}  // namespace tq::sync_client
