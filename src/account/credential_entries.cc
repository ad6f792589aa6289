#include "account/credential_entries.h"

#include "crypto/base64url.h"
#include "crypto/sha256.h"

namespace tq::account {

namespace {

bool addressable(std::string_view text) {
  return !text.empty() && text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The stand-in's file name: nothing of the user text reaches the path.
std::string file_name(const CredentialEntry& entry) {
  return "cred-" + crypto::sha256_hex(crypto::bytes_of(entry.service + "\n" + entry.user));
}

}  // namespace

std::string credential_folder_tag(const std::filesystem::path& account_folder) {
  return crypto::sha256_hex(crypto::bytes_of(account_folder.string())).substr(0, 12);
}

Result<CredentialEntry, std::string> credential_entry(std::string_view folder_tag, std::string_view entry_name) {
  if (!addressable(folder_tag) || !addressable(entry_name) || folder_tag.find(':') != std::string_view::npos) {
    return make_err("the credential of " + std::string(entry_name) + " can't be addressed");
  }
  return CredentialEntry{std::string(kCredentialService), std::string(folder_tag) + ":" + std::string(entry_name)};
}

Result<std::optional<crypto::SecretBytes>, std::string> FileCredentialManager::read(const CredentialEntry& entry) {
  return files_.get(file_name(entry));
}

Status<std::string> FileCredentialManager::write(const CredentialEntry& entry, crypto::ByteView secret_text) {
  return files_.set(file_name(entry), secret_text);
}

Status<std::string> FileCredentialManager::remove(const CredentialEntry& entry) {
  return files_.remove(file_name(entry));
}

Result<std::optional<crypto::SecretBytes>, std::string> credential_get(CredentialManager& manager,
                                                                       std::string_view folder_tag,
                                                                       std::string_view entry_name) {
  TQ_ASSIGN_OR_RETURN(const CredentialEntry entry, credential_entry(folder_tag, entry_name));
  TQ_ASSIGN_OR_RETURN(const std::optional<crypto::SecretBytes> text, manager.read(entry));
  if (!text) return std::optional<crypto::SecretBytes>();
  const std::string_view view(reinterpret_cast<const char*>(text->data()), text->size());
  std::optional<crypto::Bytes> bytes = crypto::decode_base64url(view);
  if (!bytes) return make_err(std::string(entry_name) + " is not valid base64url");
  std::optional<crypto::SecretBytes> out{crypto::SecretBytes(crypto::ByteView(*bytes))};
  crypto::wipe(bytes->data(), bytes->size());
  return out;
}

Status<std::string> credential_set(CredentialManager& manager, std::string_view folder_tag,
                                   std::string_view entry_name, crypto::ByteView bytes) {
  TQ_ASSIGN_OR_RETURN(const CredentialEntry entry, credential_entry(folder_tag, entry_name));
  std::string text = crypto::encode_base64url(bytes);
  auto written = manager.write(entry, crypto::bytes_of(text));
  crypto::wipe(reinterpret_cast<uint8_t*>(text.data()), text.size());
  return written;
}

Status<std::string> credential_delete(CredentialManager& manager, std::string_view folder_tag,
                                      std::string_view entry_name) {
  TQ_ASSIGN_OR_RETURN(const CredentialEntry entry, credential_entry(folder_tag, entry_name));
  return manager.remove(entry);
}

}  // namespace tq::account
