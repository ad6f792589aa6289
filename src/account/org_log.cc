/*
 * Turns log entries into signed text, hashes and JSON, and replays them one at a time into an
 * OrgState. replay_org_log checks an entry's place in the chain, its signature and the rules of
 * its kind against the state before it, gathers the changes in a Draft, and writes them to the
 * state after the last check has passed. The same step extends histories ordered by seq, from
 * which the position queries answer what held at an earlier entry. Entries must therefore be
 * replayed in order, starting from a state whose seq is 0.
 */
#include "account/org_log.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "account/ids.h"
#include "account/labels.h"
#include "account/signed_text.h"
#include "account/wire_fields.h"
#include "crypto/base64url.h"
#include "crypto/ed25519.h"

namespace tq::account {
namespace {

using crypto::encode_base64url;

bool is_role(std::string_view role) {
  return role == "owner" || role == "admin" || role == "member" || role == "reader" || role == "removed";
}

// The number must fill the whole text: "7x", an empty field and a value beyond 32 bits all give
// none. "07" still reads as 7, so callers that need one spelling must rebuild the text and
// compare.
std::optional<int32_t> parse_i32(std::string_view text) {
  int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Access comes from the grant alone: an owner without one gets "none". Membership is tested first,
// so a grant does not count for an account that is removed or absent.
std::string access_of(const std::map<std::string, OrgMember>& members, const OrgPartition* partition,
                      std::string_view account) {
  const auto member = members.find(std::string(account));
  if (member == members.end() || member->second.role == "removed" || !partition) return "none";
  const auto grant = partition->grants.find(std::string(account));
  return grant == partition->grants.end() ? "none" : grant->second;
}

// What one entry would change, checked against the state before it and
// applied only once every rule has passed. Only the records the entry
// touches are copied, so a replay stays linear in the log's length.
class Draft {
 public:
  explicit Draft(const OrgState& before) : before_(before) {}

  // A drafted record hides the one in the state, so later steps of the same entry see what earlier
  // steps changed.
  const OrgMember* member(const std::string& account) const {
    if (auto it = members_.find(account); it != members_.end()) return &it->second;
    if (auto it = before_.members.find(account); it != before_.members.end()) return &it->second;
    return nullptr;
  }
  void set_member(const std::string& account, OrgMember record) { members_[account] = std::move(record); }

  const OrgPartition* partition(const std::string& id) const {
    if (auto it = partitions_.find(id); it != partitions_.end()) return &it->second;
    if (auto it = before_.partitions.find(id); it != before_.partitions.end()) return &it->second;
    return nullptr;
  }
  // The partition's record to change (copied on first use); none when the
  // partition does not exist.
  OrgPartition* change_partition(const std::string& id) {
    // A second call must return the same copy; copying from the state again would lose the edits
    // already made. The pointer stays good while other partitions are added, because std::map does
    // not move its elements.
    if (auto it = partitions_.find(id); it != partitions_.end()) return &it->second;
    auto it = before_.partitions.find(id);
    if (it == before_.partitions.end()) return nullptr;
    return &(partitions_[id] = it->second);
  }
  void add_partition(const std::string& id, OrgPartition record) { partitions_[id] = std::move(record); }

  // The counterpart of access_for for the time after the entry: role and grant are both read
  // through the draft, so a change to either one shows.
  std::string access_after(const std::string& partition_id, const std::string& account) const {
    const OrgMember* m = member(account);
    if (!m || m->role == "removed") return "none";
    const OrgPartition* p = partition(partition_id);
    if (!p) return "none";
    const auto grant = p->grants.find(account);
    return grant == p->grants.end() ? "none" : grant->second;
  }

  const std::map<std::string, OrgMember>& changed_members() const { return members_; }
  std::map<std::string, OrgPartition>& changed_partitions() { return partitions_; }

 private:
  // Held by reference, so the state must stay unchanged for as long as the draft is still being
  // asked questions.
  const OrgState& before_;
  std::map<std::string, OrgMember> members_;
  std::map<std::string, OrgPartition> partitions_;
};

std::optional<std::string> role_in(const OrgState& state, const std::string& account) {
  return state.member_role(account);
}

}  // namespace

// The org id is part of the text although the entry does not carry it, which ties a signature to
// one organisation. The signature itself is left out, since this is what it signs.
std::string org_entry_signing_text(const OrgLogEntry& entry, std::string_view org_id) {
  return join_lines({kOrgLogContext, org_id, std::to_string(entry.seq), encode_base64url(entry.prev_hash), entry.kind,
                     entry.author, std::to_string(entry.author_key_version), entry.payload});
}

// Covering the signature as well means the next entry's prev_hash fixes not only what was said but
// the exact signature bytes under it.
Digest32 org_entry_hash(const OrgLogEntry& entry, std::string_view org_id) {
  std::string bytes = org_entry_signing_text(entry, org_id);
  bytes.append(reinterpret_cast<const char*>(entry.signature.data()), entry.signature.size());
  return crypto::sha256_digest(crypto::bytes_of(bytes));
}

// Nothing is checked here. For replay to accept the result, seq must be the state's seq plus 1 and
// prev_hash its head.
OrgLogEntry sign_org_entry(std::string_view org_id, int64_t seq, const Digest32& prev_hash, std::string kind,
                           std::string author, std::string payload, const VaultKey& vault_key) {
  OrgLogEntry entry;
  entry.seq = seq;
  entry.prev_hash = prev_hash;
  entry.kind = std::move(kind);
  entry.author = std::move(author);
  entry.author_key_version = vault_key.version;
  entry.payload = std::move(payload);
  // Signing comes last because the text is built from the fields set above; a field changed
  // afterwards would no longer match the signature.
  const crypto::Signature64 signature = sign_with_vault_auth(vault_key.key, org_entry_signing_text(entry, org_id));
  entry.signature.assign(signature.begin(), signature.end());
  return entry;
}

// The author is left out, so parse_org_entry refuses this form as it stands. partition_name is not
// part of the signed text, so the signature says nothing about it.
nlohmann::ordered_json org_entry_json(const OrgLogEntry& entry, const std::optional<std::string>& partition_name) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["seq"] = entry.seq;
  out["prev_hash"] = encode_base64url(entry.prev_hash);
  out["kind"] = entry.kind;
  out["author_key_version"] = entry.author_key_version;
  out["payload"] = entry.payload;
  out["signature"] = encode_base64url(entry.signature);
  if (partition_name) out["partition_name"] = *partition_name;
  return out;
}

nlohmann::ordered_json org_entry_cache_json(const OrgLogEntry& entry) {
  nlohmann::ordered_json out = org_entry_json(entry, std::nullopt);
  // parse_org_entry requires the author, so a cached entry can be read back only with this member
  // added.
  out["author"] = entry.author;
  return out;
}

// Checks shape only: members present, of the right type, and a prev_hash of exactly 32 bytes. An
// unknown kind or a signature of the wrong length passes here and is refused by replay_org_log.
std::optional<OrgLogEntry> parse_org_entry(const nlohmann::ordered_json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto seq = integer_member<int64_t>(value, "seq");
  const auto version = integer_member<int32_t>(value, "author_key_version");
  const auto prev = text_member(value, "prev_hash");
  auto kind = text_member(value, "kind");
  auto author = text_member(value, "author");
  auto payload = text_member(value, "payload");
  auto signature = bytes_member(value, "signature");
  if (!seq || !version || !prev || !kind || !author || !payload || !signature) return std::nullopt;
  const auto prev_hash = decode_exact<32>(*prev);
  if (!prev_hash) return std::nullopt;
  OrgLogEntry entry;
  entry.seq = *seq;
  entry.prev_hash = *prev_hash;
  entry.kind = std::move(*kind);
  entry.author = std::move(*author);
  entry.author_key_version = *version;
  entry.payload = std::move(*payload);
  entry.signature = std::move(*signature);
  return entry;
}

Result<std::vector<OrgLogEntry>, std::string> collect_org_entries(const nlohmann::ordered_json& answer) {
  std::vector<OrgLogEntry> out;
  if (!answer.is_object()) return out;
  const auto entries = answer.find("entries");
  if (entries == answer.end() || !entries->is_array()) return out;
  out.reserve(entries->size());
  for (const auto& element : *entries) {
    auto entry = parse_org_entry(element);
    // One bad element refuses the whole answer, including the entries already read.
    if (!entry) return make_err(std::string("The server sent a malformed org log entry."));
    out.push_back(std::move(*entry));
  }
  return out;
}

// Replay rebuilds payloads with this function and the two below and compares the bytes, so a
// change to their spacing or encoding would make it refuse entries already in a log.
std::string genesis_entry_payload(std::string_view account, const Digest32& identity) {
  return std::string(account) + " " + encode_base64url(identity);
}

std::string member_entry_payload(std::string_view account, std::string_view role, const Digest32& identity) {
  return std::string(account) + " " + std::string(role) + " " + encode_base64url(identity);
}

std::string pk_entry_payload(std::string_view partition, int32_t pk_version, const Fingerprint16& fingerprint) {
  return std::string(partition) + " " + std::to_string(pk_version) + " " + encode_base64url(fingerprint);
}

bool is_managing_role(std::string_view role) { return role == "owner" || role == "admin"; }

std::optional<std::string> OrgState::member_role(std::string_view account) const {
  const auto it = members.find(std::string(account));
  if (it == members.end() || it->second.role == "removed") return std::nullopt;
  return it->second.role;
}

std::string OrgState::access_for(std::string_view partition, std::string_view account) const {
  const auto p = partitions.find(std::string(partition));
  return access_of(members, p == partitions.end() ? nullptr : &p->second, account);
}

// Walks the changes in ascending seq and keeps the last one at or before the position. With
// "write" at 3 and "none" at 7, position 2 gives "none", 5 gives "write" and 7 gives "none".
std::string OrgState::access_at(std::string_view partition, std::string_view account, int64_t position) const {
  const auto it = access_history.find({std::string(partition), std::string(account)});
  std::string word = "none";
  if (it == access_history.end()) return word;
  for (const auto& [seq, access] : it->second) {
    if (seq > position) break;
    word = access;
  }
  return word;
}

// The key in force at a position is the last one set at or before it. With version 1 set at seq 4
// and version 2 at seq 9, position 8 gives version 1 and position 3 gives none.
std::optional<std::pair<int32_t, Fingerprint16>> OrgState::partition_key_at(std::string_view partition,
                                                                           int64_t position) const {
  const auto it = partition_keys.find(std::string(partition));
  if (it == partition_keys.end()) return std::nullopt;
  std::optional<std::pair<int32_t, Fingerprint16>> found;
  for (const PartitionKeyRecord& r : it->second) {
    if (r.seq > position) break;
    found = std::make_pair(r.pk_version, r.fingerprint);
  }
  return found;
}

std::optional<std::string> OrgState::partition_key_author(std::string_view partition, int32_t pk_version) const {
  const auto it = partition_key_authors.find({std::string(partition), pk_version});
  if (it == partition_key_authors.end()) return std::nullopt;
  return it->second;
}

size_t OrgState::owner_count() const {
  return static_cast<size_t>(
      std::count_if(members.begin(), members.end(), [](const auto& m) { return m.second.role == "owner"; }));
}

// Meant to be asked before the entry is replayed, since it reads the state the entry builds on. At
// seq 0 there are no members to look in, so the identity is taken from the payload, which must
// begin with the author's own id.
std::optional<Digest32> OrgState::author_identity(const OrgLogEntry& entry) const {
  if (seq > 0) {
    const auto it = members.find(entry.author);
    if (it == members.end() || it->second.role == "removed") return std::nullopt;
    return it->second.identity;
  }
  const std::string prefix = entry.author + " ";
  // A payload shorter than the prefix compares unequal, so the substr below does not start past
  // the end.
  if (entry.payload.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  return decode_exact<32>(std::string_view(entry.payload).substr(prefix.size()));
}

namespace {

// Gives 0 when no key was set by the position. Replayed entries start at seq 1, so every recorded
// loss then counts as later than the key.
int64_t newest_key_seq_at(const OrgState& state, std::string_view partition, int64_t position) {
  const auto it = state.partition_keys.find(std::string(partition));
  int64_t k = 0;
  if (it == state.partition_keys.end()) return k;
  for (const PartitionKeyRecord& r : it->second) {
    if (r.seq > position) break;
    k = r.seq;
  }
  return k;
}

}  // namespace

// A key is outdated when somebody lost access after it was set and no newer key has followed by
// the position. With keys at 5 and 10 and a loss at 8, positions 8 and 9 are outdated, while 7 and
// 10 are not.
bool OrgState::key_outdated_at(std::string_view partition, int64_t position) const {
  const int64_t k = newest_key_seq_at(*this, partition, position);
  const auto losses = access_losses.find(std::string(partition));
  if (losses == access_losses.end()) return false;
  return std::any_of(losses->second.begin(), losses->second.end(),
                     [&](int64_t h) { return h > k && h <= position; });
}

// The same question asked at the end of the log. Both lists ascend, so comparing their last
// elements is enough: a key at 5 and a loss at 8 need a new key, and a key at 10 settles it.
bool OrgState::needs_rekey(std::string_view partition) const {
  const auto keys = partition_keys.find(std::string(partition));
  const int64_t k = keys == partition_keys.end() || keys->second.empty() ? 0 : keys->second.back().seq;
  const auto losses = access_losses.find(std::string(partition));
  return losses != access_losses.end() && !losses->second.empty() && losses->second.back() > k;
}

// When check_signature is false, author_key is not looked at, but all the other rules still apply.
// The state is not written until the checks are over, which is why a refusal can return from
// anywhere above that point.
Status<std::string> replay_org_log(OrgState& state, std::string_view org_id, const OrgLogEntry& entry,
                                   const std::optional<PublicKey32>& author_key, bool check_signature) {
  // Refuses gaps and repeats alike: a state at seq 4 takes only seq 5.
  if (entry.seq != state.seq + 1) {
    return make_err("expected seq " + std::to_string(state.seq + 1) + ", got " + std::to_string(entry.seq));
  }
  if (entry.prev_hash != state.head) return make_err(std::string("prev_hash does not match the log head"));
  if (entry.payload.size() > kOrgPayloadLimit || !is_valid_ulid(entry.author) || entry.author_key_version < 1 ||
      entry.signature.size() != 64) {
    return make_err(std::string("malformed entry"));
  }
  if (check_signature) {
    if (!author_key) return make_err(std::string("the author's vault key for that version is unknown"));
    // Built with the caller's org id, so an entry signed for another organisation fails to verify.
    const std::string text = org_entry_signing_text(entry, org_id);
    if (!crypto::verify_ed25519(*author_key, crypto::bytes_of(text), entry.signature)) {
      return make_err(std::string("the signature does not verify against the author's vault key"));
    }
  }

  const std::vector<std::string_view> fields = split_spaces(entry.payload);
  Draft draft(state);
  // Pairs whose access this entry may change: (partition, account).
  std::set<std::pair<std::string, std::string>> touched;
  std::optional<PartitionKeyRecord> new_key;
  std::string key_partition;

  if (state.seq == 0) {
    if (entry.kind != "genesis") return make_err(std::string("the first entry must be genesis"));
    const auto identity = fields.size() == 2 ? decode_exact<32>(fields[1]) : std::nullopt;
    if (!identity || genesis_entry_payload(fields[0], *identity) != entry.payload) {
      return make_err(std::string("malformed genesis payload"));
    }
    // This also vouches for the form of the id in the payload, because the author was already
    // checked to be a ULID.
    if (fields[0] != entry.author) return make_err(std::string("genesis must be written by the owner it names"));
    draft.set_member(entry.author, OrgMember{"owner", *identity, entry.author_key_version});
  } else {
    const auto author_role = role_in(state, entry.author);
    if (!author_role) return make_err(std::string("the author is not a member"));
    OrgMember author = *draft.member(entry.author);
    // The same version may sign again. After version 3, version 2 is refused while 3 and 4 are
    // accepted.
    if (entry.author_key_version < author.last_key_version) {
      return make_err(std::string("the author signed with an older vault key than before"));
    }
    author.last_key_version = entry.author_key_version;
    // Drafted before the kinds are told apart, so that a member entry in which authors change
    // their own record carries this version on instead of the older one.
    draft.set_member(entry.author, author);

    if (entry.kind == "pk") {
      const auto fingerprint = fields.size() == 3 ? decode_exact<16>(fields[2]) : std::nullopt;
      const auto version = fields.size() == 3 ? parse_i32(fields[1]) : std::nullopt;
      // The rebuilt text catches spellings that parse but are not canonical: version "01" reads as
      // 1, is written back as "1" and no longer matches.
      if (!fingerprint || !version || !is_valid_ulid(fields[0]) ||
          pk_entry_payload(fields[0], *version, *fingerprint) != entry.payload) {
        return make_err(std::string("malformed pk payload"));
      }
      const std::string partition_id(fields[0]);
      // A managing role is not enough here. An owner or admin also needs a write grant, and it
      // must have been in place before this entry.
      if (state.access_for(partition_id, entry.author) != "write") {
        return make_err(std::string("only a member with write access can set the partition key"));
      }
      OrgPartition* partition = draft.change_partition(partition_id);
      if (!partition) return make_err(std::string("unknown partition"));
      // Versions rise by exactly one from 0, so the first key is version 1 and each version of a
      // partition has a single author.
      if (*version != partition->pk_version + 1) {
        return make_err("the partition key version must be " + std::to_string(partition->pk_version + 1));
      }
      partition->pk_version = *version;
      partition->pk_fingerprint = *fingerprint;
      new_key = PartitionKeyRecord{entry.seq, *version, *fingerprint};
      key_partition = partition_id;
    } else if (entry.kind == "grant") {
      const bool access_word =
          fields.size() == 3 && (fields[2] == "write" || fields[2] == "read" || fields[2] == "none");
      if (!access_word || !is_valid_ulid(fields[0]) || !is_valid_ulid(fields[1])) {
        return make_err(std::string("malformed grant payload"));
      }
      if (!is_managing_role(*author_role)) return make_err(std::string("only an owner or admin can grant access"));
      const std::string partition_id(fields[0]);
      const std::string grantee(fields[1]);
      const auto grantee_role = role_in(state, grantee);
      if (!grantee_role) return make_err(std::string("that account is not a member"));
      // The member branch keeps the same rule from the other side by lowering write grants to read
      // when an account becomes a reader.
      if (*grantee_role == "reader" && fields[2] == "write") {
        return make_err(std::string("a reader can only be given read access"));
      }
      OrgPartition* partition = draft.change_partition(partition_id);
      if (!partition) return make_err(std::string("unknown partition"));
      // Taking access away erases the grant, so the map holds only "write" and "read". Erasing a
      // grant that is not there is accepted and leaves no trace in the history.
      if (fields[2] == "none") {
        partition->grants.erase(grantee);
      } else {
        partition->grants[grantee] = std::string(fields[2]);
      }
      touched.insert({partition_id, grantee});
    } else if (entry.kind == "member") {
      const auto identity = fields.size() == 3 ? decode_exact<32>(fields[2]) : std::nullopt;
      if (!identity || !is_valid_ulid(fields[0]) ||
          member_entry_payload(fields[0], fields[1], *identity) != entry.payload) {
        return make_err(std::string("malformed member payload"));
      }
      const std::string role(fields[1]);
      if (!is_role(role)) return make_err(std::string("unknown role"));
      if (!is_managing_role(*author_role)) return make_err(std::string("only an owner or admin can change members"));
      const std::string target(fields[0]);
      const auto current = role_in(state, target);
      // Covers both directions: an admin can neither make an owner nor demote or remove one. An
      // account that is not a present member has no current role, so only the new role matters for
      // it.
      if ((role == "owner" || current == std::optional<std::string>("owner")) && *author_role != "owner") {
        return make_err(std::string("only an owner can make or change an owner"));
      }
      // Version 0 lets a new member's first entry be signed with any version from 1. A removed
      // account counts as new here, so it takes the identity in the payload and starts from 0
      // again.
      OrgMember record{role, *identity, 0};
      if (current) {
        const OrgMember* existing = draft.member(target);
        if (existing->identity != *identity) {
          return make_err(std::string("the pinned identity of an existing member cannot change"));
        }
        // Counted before the change, so a count of 1 means the target is that owner. This also
        // stops a sole owner from stepping down.
        if (*current == "owner" && role != "owner" && state.owner_count() == 1) {
          return make_err(std::string("the last owner cannot be removed or demoted"));
        }
        record.last_key_version = existing->last_key_version;
      } else if (role == "removed") {
        return make_err(std::string("that account is not a member"));
      }
      draft.set_member(target, record);
      // Loops over the state while copies go into the draft, so the map being walked does not
      // change underneath.
      for (const auto& [id, partition] : state.partitions) {
        const auto grant = partition.grants.find(target);
        if (grant == partition.grants.end()) continue;
        touched.insert({id, target});
        // The grant is lowered for good: a later change back to member does not bring write access
        // back.
        if (role == "reader" && grant->second == "write") {
          draft.change_partition(id)->grants[target] = "read";
        } else if (role == "removed") {
          // Grants go with the member, so an account added again later starts without access to
          // these partitions.
          draft.change_partition(id)->grants.erase(target);
        }
      }
    } else if (entry.kind == "partition") {
      const bool state_word = fields.size() == 2 && (fields[1] == "active" || fields[1] == "archived");
      if (!state_word || !is_valid_ulid(fields[0])) return make_err(std::string("malformed partition payload"));
      if (!is_managing_role(*author_role)) {
        return make_err(std::string("only an owner or admin can create or archive a shared partition"));
      }
      const std::string partition_id(fields[0]);
      // The lookup doubles as the test for existence. Archiving or reopening changes only the
      // state word; grants and keys stay as they were.
      if (OrgPartition* existing = draft.change_partition(partition_id)) {
        existing->state = std::string(fields[1]);
      } else {
        if (fields[1] != "active") return make_err(std::string("a new partition must be active"));
        OrgPartition created;
        created.state = "active";
        created.creator = entry.author;
        // The creator needs write access to set the first partition key, and a pk entry accepts
        // nothing less.
        created.grants[entry.author] = "write";
        draft.add_partition(partition_id, std::move(created));
        touched.insert({partition_id, entry.author});
      }
    } else if (entry.kind == "genesis") {
      return make_err(std::string("genesis may only be the first entry"));
    } else {
      return make_err("unknown kind " + entry.kind);
    }
  }

  // Every rule passed: apply the access bookkeeping and the changes.
  std::vector<std::pair<std::pair<std::string, std::string>, std::string>> history;
  // Must run before the state is written, because both answers still depend on the old records.
  // Pairs whose access comes out the same are dropped: a member with a write grant who becomes an
  // admin adds no history.
  for (const auto& pair : touched) {
    const std::string before = state.access_for(pair.first, pair.second);
    std::string after = draft.access_after(pair.first, pair.second);
    if (before != after) history.push_back({pair, std::move(after)});
  }
  for (const auto& [account, record] : draft.changed_members()) state.members[account] = record;
  // The records are moved out, so the draft must not be read after this.
  for (auto& [id, partition] : draft.changed_partitions()) state.partitions[id] = std::move(partition);
  for (auto& [pair, word] : history) {
    // Only a fall to "none" is a loss that makes the key outdated; going from write to read is
    // not, since the account may still read.
    if (word == "none") {
      std::vector<int64_t>& losses = state.access_losses[pair.first];
      // Keeps the list ascending and free of repeats, which needs_rekey relies on when it looks
      // only at the last element.
      if (losses.empty() || losses.back() != entry.seq) losses.push_back(entry.seq);
    }
    // The word is moved away here, so the test for "none" has to come before it.
    state.access_history[pair].push_back({entry.seq, std::move(word)});
  }
  if (new_key) {
    state.partition_keys[key_partition].push_back(*new_key);
    state.partition_key_authors[{key_partition, new_key->pk_version}] = entry.author;
  }
  state.seq = entry.seq;
  state.head = org_entry_hash(entry, org_id);
  // Replay starts at seq 1, so the hash of entry n is at index n - 1.
  state.entry_hashes.push_back(state.head);
  return {};
}

}  // namespace tq::account
