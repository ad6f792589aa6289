/*
 * Stores, fetches and deletes byte strings as base64url credentials, through the desktop keyring
 * or any other manager the caller passes in. Get, set and delete first turn the folder tag and
 * entry name into a service and user pair, and stop there if that pair can't be formed. Failures
 * travel as a text plus an `unavailable` flag, which is copied from the keyring's own error;
 * refused names and undecodable text leave it false. The key store relies on that flag to choose
 * between reporting a failure and falling back to files.
 */
#include "account/credential_entries.h"

#include "crypto/base64url.h"
#include "crypto/sha256.h"
#include "secret_service/secret_service.h"

namespace tq::account {

namespace {

bool addressable(std::string_view text) {
  // The explicit length 3 keeps the NUL in the search set. Built from the bare literal, the view
  // would end before it and let a NUL through.
  return !text.empty() && text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

CredentialFailure failure_of(secret_service::SecretServiceError error) {
  return CredentialFailure{std::move(error.message), error.unavailable};
}

class DesktopCredentials final : public CredentialManager {
 public:
  Result<std::optional<crypto::SecretBytes>, CredentialFailure> read(const CredentialEntry& entry) override {
    crypto::SecretBytes text;
    // The size is known only during the read, so the callback allocates `text` then and returns a
    // view of it to be filled. `text` is captured by reference and must be declared before the
    // call.
    auto found = secret_service::read_secret(address(entry), [&](size_t size) {
      text = crypto::SecretBytes(size);
      return std::span<uint8_t>(text.data(), text.size());
    });
    if (!found.ok()) return make_err(failure_of(std::move(found).error()));
    // `*found` tells whether the credential exists. Absence becomes an empty optional, so an
    // existing but empty secret stays distinct from a missing one.
    if (!*found) return std::optional<crypto::SecretBytes>();
    return std::optional<crypto::SecretBytes>(std::move(text));
  }
  Status<CredentialFailure> write(const CredentialEntry& entry, crypto::ByteView secret_text) override {
    auto written = secret_service::write_secret(address(entry), std::string(kCredentialService) + " " + entry.user,
                                                secret_text);
    if (!written.ok()) return make_err(failure_of(std::move(written).error()));
    return {};
  }
  Status<CredentialFailure> remove(const CredentialEntry& entry) override {
    auto removed = secret_service::delete_secret(address(entry));
    if (!removed.ok()) return make_err(failure_of(std::move(removed).error()));
    return {};
  }

 private:
  static secret_service::CredentialAddress address(const CredentialEntry& entry) {
    return secret_service::CredentialAddress{entry.service, entry.user};
  }
};

// Leaves `unavailable` false on a refused name, so that the key store reports the error and does
// not take it for a missing keyring.
Result<CredentialEntry, CredentialFailure> addressed(std::string_view folder_tag, std::string_view entry_name) {
  auto entry = credential_entry(folder_tag, entry_name);
  if (!entry.ok()) return make_err(CredentialFailure{std::move(entry).error()});
  return std::move(entry).value();
}

}  // namespace

std::string credential_folder_tag(const std::filesystem::path& account_folder) {
  // The path is hashed as it is spelled, neither made absolute nor resolved here. The same folder
  // reached by another spelling gets another tag, and its entries are not found under it.
  return crypto::sha256_hex(crypto::bytes_of(account_folder.string())).substr(0, 12);
}

Result<CredentialEntry, std::string> credential_entry(std::string_view folder_tag, std::string_view entry_name) {
  // A colon is refused in the tag because the first colon ends it: tag "a:b" with name "c" would
  // give the same user, "a:b:c", as tag "a" with name "b:c". Names may hold colons.
  if (!addressable(folder_tag) || !addressable(entry_name) || folder_tag.find(':') != std::string_view::npos) {
    return make_err("the credential of " + std::string(entry_name) + " can't be addressed");
  }
  return CredentialEntry{std::string(kCredentialService), std::string(folder_tag) + ":" + std::string(entry_name)};
}

std::shared_ptr<CredentialManager> desktop_credential_manager() {
  static const std::shared_ptr<CredentialManager> manager = std::make_shared<DesktopCredentials>();
  return manager;
}

bool credential_manager_answers(CredentialManager& manager) {
  // This user has no colon, while those built by credential_entry have one, so the probe can't
  // meet a stored entry. Finding nothing is an ok result and counts as an answer.
  auto read = manager.read(CredentialEntry{std::string(kCredentialService), "answer-probe"});
  return read.ok() || !read.error().unavailable;
}

Result<std::optional<crypto::SecretBytes>, CredentialFailure> credential_get(CredentialManager& manager,
                                                                             std::string_view folder_tag,
                                                                             std::string_view entry_name) {
  TQ_ASSIGN_OR_RETURN(const CredentialEntry entry, addressed(folder_tag, entry_name));
  TQ_ASSIGN_OR_RETURN(const std::optional<crypto::SecretBytes> text, manager.read(entry));
  if (!text) return std::optional<crypto::SecretBytes>();
  // The decoder drops trailing "=", so padded text from other tools reads.
  const std::string_view view(reinterpret_cast<const char*>(text->data()), text->size());
  std::optional<crypto::Bytes> bytes = crypto::decode_base64url(view);
  if (!bytes) return make_err(CredentialFailure{std::string(entry_name) + " is not valid base64url"});
  std::optional<crypto::SecretBytes> out{crypto::SecretBytes(crypto::ByteView(*bytes))};
  // `out` holds its own copy by now. The decoded bytes sit in an ordinary buffer, which has to be
  // cleared before it is freed.
  crypto::wipe(bytes->data(), bytes->size());
  return out;
}

Status<CredentialFailure> credential_set(CredentialManager& manager, std::string_view folder_tag,
                                         std::string_view entry_name, crypto::ByteView bytes) {
  TQ_ASSIGN_OR_RETURN(const CredentialEntry entry, addressed(folder_tag, entry_name));
  std::string text = crypto::encode_base64url(bytes);
  // The result is kept in a variable so that the encoded secret is wiped after a failed write as
  // well as after a good one.
  auto written = manager.write(entry, crypto::bytes_of(text));
  crypto::wipe(reinterpret_cast<uint8_t*>(text.data()), text.size());
  return written;
}

Status<CredentialFailure> credential_delete(CredentialManager& manager, std::string_view folder_tag,
                                            std::string_view entry_name) {
  TQ_ASSIGN_OR_RETURN(const CredentialEntry entry, addressed(folder_tag, entry_name));
  return manager.remove(entry);
}

}  // namespace tq::account
