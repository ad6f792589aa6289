// The canonical texts that the account layer signs or hashes: UTF-8 lines
// joined by single line feeds with no line feed after the last, the first
// line a fixed context text (labels.h), versions in decimal, fingerprints and
// keys as base64url without padding. Pure.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "account/key_derivation.h"

namespace tq::account {

// The parts joined by single line feeds, none after the last.
std::string join_lines(std::initializer_list<std::string_view> parts);

// Introduces a vault key version and binds its fingerprint to its
// authentication key: context, account id, version, fingerprint, vault_auth_pub.
std::string chain_signing_text(std::string_view account_id, int32_t version, const Fingerprint16& fingerprint,
                               const PublicKey32& auth_public);

// The rotation proof of a new version: context, account id, version, fingerprint.
std::string rotate_signing_text(std::string_view account_id, int32_t version, const Fingerprint16& fingerprint);

// What a new device signs at sign-in: context, the lower-case hex SHA-256 of
// the sign-in flow's text, the signing public key, the agreement public key.
std::string enroll_signing_text(std::string_view sign_in_text, const PublicKey32& sign_public,
                                const PublicKey32& agree_public);

// What a recovering device signs: context, account id, device id, vault key
// version.
std::string recover_signing_text(std::string_view account_id, std::string_view device_id, int32_t version);

}  // namespace tq::account
