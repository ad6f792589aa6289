// Receiving the account's vault keys from its other computers. The service
// can list anything, so a version is accepted only when its provenance
// holds: a newly paired computer's first key must carry the fingerprint the
// person confirmed as pairing words, older versions must come from the same
// sender, and every newer version must be introduced in the verified roster
// log and endorsed by the version before it. Nothing is stored unless every
// record the receipt acts on passed. Touches the network, the key store (the
// vault key map under account.lock, the recovery public key) and
// account.json.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "account/account.h"
#include "account/device_keys.h"
#include "account/key_derivation.h"
#include "account/roster.h"
#include "account/wrapped_vault_key.h"

namespace tq::account {

// Whether this computer waits for the key of another one's approval: it
// showed pairing words (the pending fingerprint, cleared only once that key
// arrived), whatever the service already says of its state. Keys it kept
// from before it was removed do not make it a member: until the approved
// key arrives it has only the service's word for the roster past its
// removal.
bool awaits_approval(const AccountState& state);

// Runs receive_vault_keys only when the service's current version is above
// the one account.json records.
Status<AccountError> ensure_current_vault_key(Account& account);

// The newest held version after the receipt (0 when none is held).
Result<int32_t, AccountError> receive_vault_keys(Account& account);

// receive_vault_keys, with the roster a computer already active (or made
// active by the receipt) ends it with: the log it fetched once, verified
// with the keys then held (checked a second time only when they differ from
// the ones its first check used) and its head recorded, which is what
// refresh_roster gives without fetching the log a second time.
struct ReceivedVaultKeys {
  int32_t newest = 0;
  std::optional<Roster> roster;
};
Result<ReceivedVaultKeys, AccountError> receive_vault_keys_with_roster(Account& account);

// What opening one record needs: the verified roster's devices (removed ones
// included), the account id and this computer's keys.
struct SenderContext {
  const std::map<std::string, RosterDevice>& devices;
  std::string_view account_id;
  const DeviceKeys& own;
};

// Opens one record; the recovery public key inside must match the one seen
// earlier in the same receipt (which it sets the first time).
Result<VaultKey, AccountError> open_received_vault_key(const SenderContext& context, const WrappedVaultKey& record,
                                                       std::optional<PublicKey32>& seen_recovery_key);

}  // namespace tq::account
