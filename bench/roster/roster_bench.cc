// The replay of a 10,000-entry roster log (check_roster_history: every rule,
// both signatures of every entry, the payloads read and rebuilt, the hash
// chain), next to what the same entries cost for their two Ed25519
// verifications alone, measured in the same run: the replay's own work is the
// difference. The log (a genesis, then devices added, with a removal and a
// rotation every 100 entries) is built once, before anything is measured.
// Run by hand; not in CI.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <vector>

#include "account/key_derivation.h"
#include "account/roster.h"
#include "common/machine.h"
#include "crypto/sha256.h"

namespace {

using namespace tq;
using namespace tq::account;

constexpr int kEntries = 10'000;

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

  VaultAuthLookup lookup() const {
    return [this](int32_t version) -> std::optional<PublicKey32> {
      const auto it = auth_keys.find(version);
      if (it == auth_keys.end()) return std::nullopt;
      return it->second;
    };
  }
};

const Log& bench_log() {
  static const Log log = [] {
    Log out;
    std::map<int32_t, crypto::Secret32> vault_keys;
    vault_keys[1] = crypto::random_secret32();
    out.auth_keys[1] = vault_auth_pub(vault_keys[1]);
    int32_t version = 1;
    Device first;
    std::vector<Device> active = {first};
    auto push = [&](const char* kind, int32_t key_version, std::string payload,
                    const crypto::Ed25519SigningKey& authorising, const Device& author) {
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
      if (out.entries.size() % 100 == 98 && active.size() > 1) {
        push("remove", version, remove_payload_text({active.back().payload().device_id, 0}), auth, active.front());
        active.pop_back();
        ++version;
        vault_keys[version] = crypto::random_secret32();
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
    if (valid != 2 * log.entries.size()) state.SkipWithError("a signature did not verify");
    benchmark::DoNotOptimize(valid);
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

BENCHMARK(BM_ReplayWholeLog)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SignatureChecksAlone)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  tq::bench::print_machine();
  benchmark::Initialize(&argc, argv);
  bench_log();  // built before anything is timed
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
