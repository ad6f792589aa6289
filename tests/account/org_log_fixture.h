// Hand-made organisation logs for the tests: members with their vault keys
// and pinned identities, and a log that signs each next entry the way the
// writing flows do.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "account/org_log.h"
#include "crypto/secret.h"

namespace tq::account::test {

// A ULID ending in the letter given (account and partition ids of tests).
inline std::string ulid(char last) { return "01J" + std::string(22, '0') + last; }

struct TestMember {
  std::string account;
  std::map<int32_t, crypto::Secret32> vault_keys{{1, crypto::random_secret32()}};
  Digest32 identity = random_identity();

  VaultKey key(int32_t version = 1) const { return VaultKey{vault_keys.at(version), version}; }
  static Digest32 random_identity() {
    const crypto::Secret32 r = crypto::random_secret32();
    Digest32 out{};
    std::copy(r.view().begin(), r.view().end(), out.begin());
    return out;
  }
};

class OrgLog {
 public:
  explicit OrgLog(std::string org_id = "01J000000000000000000000RG") : org_id_(std::move(org_id)) {}

  const std::string& org_id() const { return org_id_; }
  std::vector<OrgLogEntry>& entries() { return entries_; }

  // The next entry by `author`, signed with its key of `version`.
  OrgLogEntry next(const TestMember& author, std::string kind, std::string payload, int32_t version = 1) const {
    const int64_t seq = static_cast<int64_t>(entries_.size()) + 1;
    const Digest32 prev = entries_.empty() ? Digest32{} : org_entry_hash(entries_.back(), org_id_);
    return sign_org_entry(org_id_, seq, prev, std::move(kind), author.account, std::move(payload),
                          author.key(version));
  }
  OrgLogEntry genesis(const TestMember& owner) const {
    return next(owner, "genesis", genesis_entry_payload(owner.account, owner.identity));
  }
  OrgLogEntry member(const TestMember& author, const TestMember& target, const std::string& role) const {
    return next(author, "member", member_entry_payload(target.account, role, target.identity));
  }
  OrgLogEntry partition(const TestMember& author, const std::string& id, const std::string& state = "active") const {
    return next(author, "partition", id + " " + state);
  }
  OrgLogEntry grant(const TestMember& author, const std::string& partition, const TestMember& to,
                    const std::string& access) const {
    return next(author, "grant", partition + " " + to.account + " " + access);
  }
  OrgLogEntry pk(const TestMember& author, const std::string& partition, int32_t version) const {
    Fingerprint16 fingerprint{};
    fingerprint[0] = static_cast<uint8_t>(version);
    return next(author, "pk", pk_entry_payload(partition, version, fingerprint));
  }

  void push(OrgLogEntry entry) { entries_.push_back(std::move(entry)); }

  // Replays every entry with each author's key looked up among `members`.
  Status<std::string> replay(OrgState& state, const std::vector<const TestMember*>& members,
                             bool check_signature = true) const {
    for (const OrgLogEntry& entry : entries_) {
      std::optional<PublicKey32> key;
      for (const TestMember* m : members) {
        if (m->account == entry.author && m->vault_keys.count(entry.author_key_version)) {
          key = vault_auth_pub(m->vault_keys.at(entry.author_key_version));
        }
      }
      TQ_TRY(replay_org_log(state, org_id_, entry, key, check_signature));
    }
    return {};
  }

 private:
  std::string org_id_;
  std::vector<OrgLogEntry> entries_;
};

}  // namespace tq::account::test
