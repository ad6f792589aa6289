/*
 * Turns the service's JSON list of wrapped keys into records ordered by version. Each element is
 * read on its own and is either complete or dropped, so one bad element doesn't lose the others.
 */
#include "account/wrapped_vault_key.h"

#include <algorithm>
#include <limits>

#include "crypto/base64url.h"

namespace tq::account {

namespace {

// Looks the member up without checking that value is an object; read_wrapped_vault_key does that
// before calling.
std::optional<crypto::Bytes> base64url_member(const nlohmann::ordered_json& value, const char* name) {
  const auto it = value.find(name);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return crypto::decode_base64url(it->get_ref<const std::string&>());
}

std::optional<int32_t> version_member(const nlohmann::ordered_json& value) {
  const auto it = value.find("key_version");
  if (it == value.end()) return std::nullopt;
  // The JSON library counts unsigned numbers as integers too, so this test has to come first: a
  // value above the signed 64-bit range would otherwise be converted before its range was checked.
  // 2147483647 is accepted and 2147483648 is not.
  if (it->is_number_unsigned()) {
    const auto v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
    return static_cast<int32_t>(v);
  }
  // Reached by negative numbers, which are accepted down to the 32-bit minimum. A float such as
  // 3.0 passes neither test and gives no value.
  if (it->is_number_integer()) {
    const auto v = it->get<int64_t>();
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return std::nullopt;
    return static_cast<int32_t>(v);
  }
  return std::nullopt;
}

}  // namespace

std::optional<WrappedVaultKey> read_wrapped_vault_key(const nlohmann::ordered_json& value) {
  if (!value.is_object()) return std::nullopt;
  WrappedVaultKey out;
  const auto version = version_member(value);
  auto blob = base64url_member(value, "blob");
  auto fingerprint = base64url_member(value, "fingerprint");
  auto auth_pub = base64url_member(value, "vault_auth_pub");
  auto signature = base64url_member(value, "chain_signature");
  // All five are required, so a record never leaves here half filled.
  if (!version || !blob || !fingerprint || !auth_pub || !signature) return std::nullopt;
  out.key_version = *version;
  out.blob = std::move(*blob);
  out.fingerprint = std::move(*fingerprint);
  out.vault_auth_pub = std::move(*auth_pub);
  out.chain_signature = std::move(*signature);
  // Optional, unlike the members above: a missing or mistyped value leaves the field empty and
  // keeps the record.
  if (const auto it = value.find("created_by"); it != value.end() && it->is_string()) {
    out.created_by = it->get<std::string>();
  }
  return out;
}

std::vector<WrappedVaultKey> sorted_keys_field(const nlohmann::ordered_json& answer) {
  std::vector<WrappedVaultKey> out;
  if (!answer.is_object()) return out;
  const auto keys = answer.find("keys");
  if (keys == answer.end() || !keys->is_array()) return out;
  for (const auto& element : *keys) {
    // Unreadable elements are skipped without a report, so the result can be shorter than the
    // array.
    if (auto read = read_wrapped_vault_key(element)) out.push_back(std::move(*read));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const WrappedVaultKey& a, const WrappedVaultKey& b) { return a.key_version < b.key_version; });
  return out;
}

}  // namespace tq::account
