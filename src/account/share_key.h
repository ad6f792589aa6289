// Publishing this account's share key: the X25519 public key derived from
// the newest vault key, signed with that version's vault authentication key
// and sent to the account service (PUT /v1/share-keys), so other members
// can wrap partition keys to the account. An empty marker in the teams
// folder records that a key was published; it names the version, the
// account and a digest of the share key itself, so a vault reset (a new
// key under an old version number) or another account in the same folder
// publishes again. Touches the network, the key store (read) and the
// markers in the teams folder.
#pragma once

#include <filesystem>
#include <string>

#include "account/account.h"
#include "account/key_derivation.h"

namespace tq::account {

// "share-v<version>-<account>-<16 hex digits of the share key's SHA-256>".
std::string share_key_marker_name(int32_t version, std::string_view account_id, const PublicKey32& share_pub);

Status<AccountError> publish_share_key(Account& account);

}  // namespace tq::account
