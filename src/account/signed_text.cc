/*
 * Builds the exact bytes that signatures cover by passing a context line and the encoded fields to
 * join_lines. Signer and verifier must produce the same text, so changing the order or encoding of
 * a field invalidates existing signatures.
 */
#include "account/signed_text.h"

#include "account/labels.h"
#include "crypto/base64url.h"
#include "crypto/sha256.h"

namespace tq::account {

std::string join_lines(std::initializer_list<std::string_view> parts) {
  std::string out;
  // A flag rather than a test for empty output, so an empty first part still gets its separator:
  // "", "a" gives a line feed and then "a".
  bool first = true;
  for (std::string_view part : parts) {
    if (!first) out += '\n';
    out += part;
    first = false;
  }
  return out;
}

std::string chain_signing_text(std::string_view account_id, int32_t version, const Fingerprint16& fingerprint,
                               const PublicKey32& auth_public) {
  return join_lines({kChainContext, account_id, std::to_string(version), crypto::encode_base64url(fingerprint),
                     crypto::encode_base64url(auth_public)});
}

std::string rotate_signing_text(std::string_view account_id, int32_t version, const Fingerprint16& fingerprint) {
  return join_lines({kRotateContext, account_id, std::to_string(version), crypto::encode_base64url(fingerprint)});
}

std::string enroll_signing_text(std::string_view sign_in_text, const PublicKey32& sign_public,
                                const PublicKey32& agree_public) {
  // Hashing the sign-in text gives one line of 64 characters, whatever its length or line feeds.
  return join_lines({kEnrollContext, crypto::sha256_hex(crypto::bytes_of(sign_in_text)),
                     crypto::encode_base64url(sign_public), crypto::encode_base64url(agree_public)});
}

std::string recover_signing_text(std::string_view account_id, std::string_view device_id, int32_t version) {
  return join_lines({kRecoverProofContext, account_id, device_id, std::to_string(version)});
}

}  // namespace tq::account
