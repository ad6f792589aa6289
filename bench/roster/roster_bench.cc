// The replay of a 10,000-entry roster log (check_roster_history: every rule,
// both signatures of every entry, the payloads read and rebuilt, the hash
// chain), next to what the same entries cost for their two Ed25519
// verifications alone, measured in the same run: the replay's own work is the
// difference. The log (a genesis, then devices added, with a removal and a
// rotation every 100 entries) is built once, before anything is measured.
// The same for a 10,000-entry organisation log (replay_org_log with its
// signature check: members, partitions, grants, partition keys, role changes
// and removals, with the access history kept) beside its one verification
// per entry. Run by hand; not in CI.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <vector>

#include "account/key_derivation.h"
#include "account/org_log.h"
#include "account/roster.h"
#include "common/machine.h"
#include "crypto/sha256.h"

namespace {

using namespace tq;
using namespace tq::account;

constexpr int kEntries = 10'000;

// Each default construction draws fresh random keys, so two Devices differ unless one is copied
// from the other, as `active` does. The device id is the hex SHA-256 of the signing public key,
// and only the public half of the agreement key is kept, since nothing here decrypts.
struct Device {
  crypto::Ed25519SigningKey signing{crypto::random_secret32()};
  PublicKey32 agree = crypto::x25519_public(crypto::random_secret32());
  DevicePayload payload() const {
    return DevicePayload{crypto::sha256_hex(signing.public_key()), signing.public_key(), agree, {}};
  }
};

struct Log {
  std::string account_id = "bench-account";
  std::vector<RosterLogEntry> entries;
  std::map<int32_t, PublicKey32> auth_keys;
  // The key each entry's two signatures verify under, for the baseline.
  std::vector<std::pair<PublicKey32, PublicKey32>> signers;

  // The returned function holds a pointer to this Log, so the Log must outlive it; the static one
  // from bench_log() does. A version with no key yields nullopt.
  VaultAuthLookup lookup() const {
    return [this](int32_t version) -> std::optional<PublicKey32> {
      const auto it = auth_keys.find(version);
      if (it == auth_keys.end()) return std::nullopt;
      return it->second;
    };
  }
};

// Built once, on the first call, with random keys: the entries' kinds and order are the same in
// every run, their keys and signatures are not. The private vault keys stay inside the builder,
// and the result carries only the public ones.
const Log& bench_log() {
  static const Log log = [] {
    Log out;
    std::map<int32_t, crypto::Secret32> vault_keys;
    vault_keys[1] = crypto::random_secret32();
    out.auth_keys[1] = vault_auth_pub(vault_keys[1]);
    int32_t version = 1;
    Device first;
    std::vector<Device> active = {first};
    // Appends one entry signed by both keys and records the two public keys at the same index of
    // `signers`, authorising key first, which is the order the baseline checks them in.
    auto push = [&](const char* kind, int32_t key_version, std::string payload,
                    const crypto::Ed25519SigningKey& authorising, const Device& author) {
      // Sequence numbers start at 1 and the first entry's previous hash is all zeros. Both values
      // come from `entries` as it stands before the append, so entries have to be pushed in their
      // final order.
      const int64_t seq = static_cast<int64_t>(out.entries.size()) + 1;
      const Digest32 prev = out.entries.empty() ? Digest32{} : roster_entry_hash(out.entries.back(), out.account_id);
      out.entries.push_back(sign_roster_entry(out.account_id, seq, prev, kind, key_version, std::move(payload),
                                              authorising, author.signing));
      out.signers.emplace_back(authorising.public_key(), author.signing.public_key());
    };
    DevicePayload genesis = first.payload();
    genesis.recovery_key = crypto::Ed25519SigningKey(crypto::random_secret32()).public_key();
    push("genesis", 1, device_payload_text(genesis), vault_auth_signing_key(vault_keys[1]), first);
    while (static_cast<int>(out.entries.size()) < kEntries) {
      const auto auth = vault_auth_signing_key(vault_keys[version]);
      // With 98 entries in place, the removal becomes entry 99 and the rotation entry 100; the
      // next pair is 199 and 200. The size check keeps the first device active, because it authors
      // every entry. Each hundred therefore nets 97 active devices, 9,700 by the end.
      if (out.entries.size() % 100 == 98 && active.size() > 1) {
        // The removal is still authorised by the outgoing vault key: `auth` was taken before the
        // version goes up. Its payload is built before pop_back drops the device it names.
        push("remove", version, remove_payload_text({active.back().payload().device_id, 0}), auth, active.front());
        active.pop_back();
        ++version;
        vault_keys[version] = crypto::random_secret32();
        // The lookup needs the new version's public key too, as the rotation below is already
        // signed under that version.
        out.auth_keys[version] = vault_auth_pub(vault_keys[version]);
        const auto& key = vault_keys[version];
        push("rotate", version, rotate_payload_text({vault_key_fingerprint(key), vault_auth_pub(key)}),
             vault_auth_signing_key(key), active.front());
        continue;
      }
      Device added;
      push("add", version, device_payload_text(added.payload()), auth, active.front());
      active.push_back(added);
    }
    // A pass can append two entries, so the loop could end one over. At 10,000 the last pair lands
    // exactly on 9,999 and 10,000 and nothing is cut, but another kEntries may need it. Both
    // vectors must keep the same length.
    out.entries.resize(kEntries);
    out.signers.resize(kEntries);
    return out;
  }();
  return log;
}

void BM_ReplayWholeLog(benchmark::State& state) {
  const Log& log = bench_log();
  const VaultAuthLookup lookup = log.lookup();
  for (auto _ : state) {
    auto roster = check_roster_history(log.account_id, log.entries, lookup, std::nullopt);
    if (!roster.ok()) state.SkipWithError(roster.error().c_str());
    benchmark::DoNotOptimize(roster);
  }
  // Counts entries, not signatures, so the items per second compare directly with the baseline's,
  // where one item is two verifications.
  state.SetItemsProcessed(state.iterations() * kEntries);
}

// The floor: the two verifications per entry, over signed texts built
// before the clock runs.
void BM_SignatureChecksAlone(benchmark::State& state) {
  const Log& log = bench_log();
  std::vector<std::string> texts;
  texts.reserve(log.entries.size());
  for (const auto& entry : log.entries) texts.push_back(roster_entry_signing_text(entry, log.account_id));
  for (auto _ : state) {
    size_t valid = 0;
    for (size_t i = 0; i < log.entries.size(); ++i) {
      const auto text = crypto::bytes_of(texts[i]);
      valid += crypto::verify_ed25519(log.signers[i].first, text, log.entries[i].auth_signature);
      valid += crypto::verify_ed25519(log.signers[i].second, text, log.entries[i].device_signature);
    }
    // Each successful check adds one, so 20,000 are expected for 10,000 entries. A lower count
    // means `signers` no longer matches the entries, and the floor would be measured on failing
    // checks.
    if (valid != 2 * log.entries.size()) state.SkipWithError("a signature did not verify");
    benchmark::DoNotOptimize(valid);
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

// An organisation of 5 managers, up to 300 members and 60 shared partitions;
// every entry replays (entries the rules would refuse are not kept).
struct OrgBenchLog {
  std::string org_id = "01J000000000000000000000RG";
  std::vector<OrgLogEntry> entries;
  std::map<std::string, std::map<int32_t, PublicKey32>> auth_keys;  // account -> version -> key
};

// Pads the number to 22 digits between a fixed prefix and the kind letter, 26 characters in all:
// 10 with 'A' gives 01J, twenty zeros, 10, A. The letter keeps managers, members and partitions
// apart even where their numbers coincide. The number must not be negative.
std::string bench_ulid(int n, char kind) {
  std::string digits = std::to_string(n);
  return "01J" + std::string(22 - digits.size(), '0') + digits + kind;
}

const OrgBenchLog& org_bench_log() {
  static const OrgBenchLog log = [] {
    OrgBenchLog out;
    std::map<std::string, crypto::Secret32> keys;
    // Creates an account's key on first use and publishes its public half as version 1, the only
    // version this log uses. The returned reference stays valid as more accounts are added,
    // because map nodes do not move.
    auto key_of = [&](const std::string& account) -> const crypto::Secret32& {
      auto [it, added] = keys.try_emplace(account, crypto::random_secret32());
      if (added) out.auth_keys[account][1] = vault_auth_pub(it->second);
      return it->second;
    };
    auto identity_of = [](const std::string& account) { return crypto::sha256_digest(crypto::bytes_of(account)); };
    OrgState state;
    // Signs an entry on top of the replayed state and keeps it only if the replay accepts it.
    // Sequence number and previous hash come from `state`, not from `out.entries`, so the next
    // entry continues from the last state the replay produced. No key is passed here; signatures
    // are checked in the benchmark.
    auto push = [&](const std::string& author, std::string kind, std::string payload) {
      const Digest32 prev = state.head;
      OrgLogEntry entry = sign_org_entry(out.org_id, state.seq + 1, prev, std::move(kind), author, std::move(payload),
                                         VaultKey{key_of(author), 1});
      if (replay_org_log(state, out.org_id, entry, std::nullopt, false).ok()) out.entries.push_back(std::move(entry));
    };
    const std::string owner = bench_ulid(0, 'M');
    push(owner, "genesis", genesis_entry_payload(owner, identity_of(owner)));
    std::vector<std::string> managers = {owner};
    // The four other managers are made admins by the owner before the mixed entries start. Their
    // ids end in M while the members picked below end in A, so no later member entry changes a
    // manager's role.
    for (int i = 1; i < 5; ++i) {
      managers.push_back(bench_ulid(i, 'M'));
      push(owner, "member", member_entry_payload(managers.back(), "admin", identity_of(managers.back())));
    }
    uint64_t n = 0;
    // Depends on `n` alone, so the choices repeat from run to run, and the same range gives the
    // same value throughout one pass. For n = 1 the shifted product is 20737779: manager 4, member
    // number 279 + 10 = 289, partition 39.
    auto pick = [&](uint64_t range) { return (n * 2654435761u >> 7) % range; };
    const char* roles[] = {"member", "reader", "removed", "member"};
    const char* access[] = {"write", "read", "none", "read"};
    while (out.entries.size() < kEntries) {
      // Moves on even when the last entry was refused or skipped; otherwise the same choice would
      // come up again and the loop would not end. A pass appends at most one entry, so the log
      // stops at exactly kEntries.
      ++n;
      const std::string& manager = managers[pick(managers.size())];
      const std::string member = bench_ulid(static_cast<int>(pick(300)) + 10, 'A');
      const std::string partition = bench_ulid(static_cast<int>(pick(60)), 'P');
      switch (n % 10) {
        case 0:
        case 1:
          push(manager, "member", member_entry_payload(member, roles[pick(4)], identity_of(member)));
          break;
        case 2:
          push(manager, "partition", partition + (pick(5) == 0 ? " archived" : " active"));
          break;
        case 3: {
          // The key entry is written by the partition's creator, not the manager picked above, and
          // takes the next version after the one in the replayed state. A partition not yet
          // created has neither, so the pass adds nothing.
          const auto it = state.partitions.find(partition);
          if (it == state.partitions.end()) break;
          Fingerprint16 fingerprint{};
          // Only the low byte of `n` goes in, so fingerprints recur: n = 3 and n = 259 both give
          // 3. The benchmark needs no real partition key behind them.
          fingerprint[0] = static_cast<uint8_t>(n);
          push(it->second.creator, "pk", pk_entry_payload(partition, it->second.pk_version + 1, fingerprint));
          break;
        }
        // Remainders 4 to 9 land here, so six passes in ten try a grant.
        default:
          push(manager, "grant", partition + " " + member + " " + access[pick(4)]);
      }
    }
    return out;
  }();
  return log;
}

void BM_ReplayOrgLog(benchmark::State& state) {
  const OrgBenchLog& log = org_bench_log();
  for (auto _ : state) {
    // Replay changes the state it is given, so every iteration starts from an empty one and goes
    // through the whole log in order.
    OrgState org;
    for (const OrgLogEntry& entry : log.entries) {
      // Cannot miss for a kept entry, since signing it put its author's key in the map. The
      // baseline does the same two lookups inside its timed loop, so they weigh on both sides.
      const PublicKey32& key = log.auth_keys.at(entry.author).at(entry.author_key_version);
      auto applied = replay_org_log(org, log.org_id, entry, key, true);
      if (!applied.ok()) {
        state.SkipWithError(applied.error().c_str());
        break;
      }
    }
    benchmark::DoNotOptimize(org);
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

// The floor: one verification per entry over signed texts built before the
// clock runs.
void BM_OrgSignatureChecksAlone(benchmark::State& state) {
  const OrgBenchLog& log = org_bench_log();
  std::vector<std::string> texts;
  texts.reserve(log.entries.size());
  for (const auto& entry : log.entries) texts.push_back(org_entry_signing_text(entry, log.org_id));
  for (auto _ : state) {
    size_t valid = 0;
    for (size_t i = 0; i < log.entries.size(); ++i) {
      const OrgLogEntry& entry = log.entries[i];
      valid += crypto::verify_ed25519(log.auth_keys.at(entry.author).at(entry.author_key_version),
                                      crypto::bytes_of(texts[i]), entry.signature);
    }
    if (valid != log.entries.size()) state.SkipWithError("a signature did not verify");
    benchmark::DoNotOptimize(valid);
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

// Benchmarks run in the order they are registered, which puts each floor right after the replay it
// is compared with.
BENCHMARK(BM_ReplayWholeLog)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SignatureChecksAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplayOrgLog)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OrgSignatureChecksAlone)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  tq::bench::print_machine();
  benchmark::Initialize(&argc, argv);
  // Both logs are built even if a benchmark filter selects only one of the pairs.
  bench_log();  // built before anything is timed
  org_bench_log();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
