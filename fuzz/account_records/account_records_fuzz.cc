// What the account layer reads from the account service and from people:
// the first byte picks the reader, the rest is its input. Readers: base64url
// text, a roster log answer (parsed, then replayed against a fixed lookup),
// the roster payload readers, a typed recovery phrase, the stored vault key
// map, the wrapped vault key records, an organisation log answer (parsed,
// then replayed without signatures, as the local cache is).
//
// What must hold: nothing crashes; whatever a reader accepts, its canonical
// writer gives back (base64url text without padding, roster entries through
// their JSON form, payloads byte for byte, a phrase's entropy through its
// words, the vault key map through its stored form, organisation entries
// through their cached JSON form).
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "account/org_log.h"
#include "account/recovery_phrase.h"
#include "account/roster.h"
#include "account/vault_keys.h"
#include "account/wrapped_vault_key.h"
#include "crypto/base64url.h"
#include "fuzz/common/fuzz_check.h"

namespace {

using namespace tq;
using namespace tq::account;

void base64url(std::string_view text) {
  const auto bytes = crypto::decode_base64url(text);
  if (!bytes) return;
  std::string_view stripped = text;
  while (!stripped.empty() && stripped.back() == '=') stripped.remove_suffix(1);
  TQ_FUZZ_CHECK(crypto::encode_base64url(*bytes) == stripped, "decoded text does not encode back");
}

void roster_answer(std::string_view text) {
  const auto answer = nlohmann::ordered_json::parse(text, nullptr, false);
  if (answer.is_discarded()) return;
  const auto entries = roster_entries_of_answer(answer);
  if (!entries.ok()) return;
  for (const auto& entry : *entries) {
    const auto again = parse_roster_entry(roster_entry_json(entry));
    TQ_FUZZ_CHECK(again.has_value(), "an accepted entry's JSON form does not read back");
    TQ_FUZZ_CHECK(roster_entry_hash(*again, "a") == roster_entry_hash(entry, "a"), "the entry changed on its way");
  }
  const VaultAuthLookup lookup = [](int32_t) -> std::optional<PublicKey32> { return PublicKey32{}; };
  (void)check_roster_history("a", *entries, lookup, std::make_pair(int64_t{1}, Digest32{}));
}

void payloads(std::string_view text) {
  if (auto p = parse_device_payload(text, false)) TQ_FUZZ_CHECK(device_payload_text(*p) == text, "device payload");
  if (auto p = parse_device_payload(text, true)) TQ_FUZZ_CHECK(device_payload_text(*p) == text, "genesis payload");
  if (auto p = parse_remove_payload(text)) TQ_FUZZ_CHECK(remove_payload_text(*p) == text, "remove payload");
  if (auto p = parse_rotate_payload(text)) TQ_FUZZ_CHECK(rotate_payload_text(*p) == text, "rotate payload");
}

void phrase(std::string_view text) {
  const auto entropy = phrase_to_entropy(text);
  if (!entropy.ok()) return;
  std::string words;
  for (const auto& w : entropy_to_phrase(*entropy)) words += w + " ";
  const auto again = phrase_to_entropy(words);
  TQ_FUZZ_CHECK(again.ok() && *again == *entropy, "a phrase's entropy does not survive its words");
}

void vault_key_map(std::string_view text) {
  const auto keys = decode_vault_key_map(crypto::bytes_of(text));
  if (!keys.ok()) return;
  const std::string stored = encode_vault_key_map(*keys);
  const auto again = decode_vault_key_map(crypto::bytes_of(stored));
  TQ_FUZZ_CHECK(again.ok() && again->size() == keys->size(), "the stored form does not read back");
  TQ_FUZZ_CHECK(encode_vault_key_map(*again) == stored, "the stored form is not stable");
}

void wrapped_keys(std::string_view text) {
  const auto answer = nlohmann::ordered_json::parse(text, nullptr, false);
  if (answer.is_discarded()) return;
  const auto keys = sorted_keys_field(answer);
  for (size_t i = 1; i < keys.size(); ++i) {
    TQ_FUZZ_CHECK(keys[i - 1].key_version <= keys[i].key_version, "wrapped keys out of order");
  }
}

void org_answer(std::string_view text) {
  const auto answer = nlohmann::ordered_json::parse(text, nullptr, false);
  if (answer.is_discarded()) return;
  const auto entries = collect_org_entries(answer);
  if (!entries.ok()) return;
  OrgState state;
  for (const auto& entry : *entries) {
    const auto again = parse_org_entry(org_entry_cache_json(entry));
    TQ_FUZZ_CHECK(again.has_value(), "an accepted org entry's cached form does not read back");
    TQ_FUZZ_CHECK(org_entry_hash(*again, "o") == org_entry_hash(entry, "o"), "the org entry changed on its way");
    const OrgState before = state;
    if (!replay_org_log(state, "o", entry, std::nullopt, false).ok()) {
      TQ_FUZZ_CHECK(state.seq == before.seq && state.members.size() == before.members.size(),
                    "a refused org entry changed the state");
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The corpus names its reader by a digit: '0' is the first.
  switch (static_cast<uint8_t>(data[0] - '0') % 7) {
    case 0: base64url(input); break;
    case 1: roster_answer(input); break;
    case 2: payloads(input); break;
    case 3: phrase(input); break;
    case 4: vault_key_map(input); break;
    case 5: wrapped_keys(input); break;
    default: org_answer(input); break;
  }
  return 0;
}
