// Exporting the current export bundle: every sealed batch written as it is,
// named by its SHA-256, the bundle itself as manifest.json with the account
// id and without the storage addresses of what was written, and a short
// README.txt. Nothing is decrypted.
#include <system_error>

#include "base/atomic_file.h"
#include "crypto/sha256.h"
#include "sync/snapshots.h"
#include "sync_frames/sync_entry.h"

namespace tq::sync {
namespace fs = std::filesystem;
namespace {

// The names in this text, manifest.json and blobs/, have to match the paths export_snapshot_with
// writes; change them together.
constexpr std::string_view kReadme =
    "TavelQuorn encrypted sync export\n"
    "\n"
    "manifest.json lists this account's sync manifest entries, in the format the service's protocol documentation "
    "describes in its sections \"Sync manifest\" and \"Sync batches\"; the folder blobs/ holds each entry's "
    "encrypted batch, named by its SHA-256. The batches are encrypted with your vault key, which your 24-word "
    "recovery phrase recovers; the service's own servers cannot read them.\n";

// The digest must be exactly 64 characters of 0-9 and a-f. With no separator or dot possible, the
// file stays inside blobs/. Upper-case hex is refused too, since the digest is later compared as
// text with the computed hash.
bool lower_hex_64(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// An absent folder sets the error code instead of throwing and counts as having no entries, so a
// new target passes. A path that cannot be listed passes as well and is left to create_directories
// to report.
bool folder_has_entries(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  return !ec && it != fs::directory_iterator();
}

Status<AccountError> write_out(const fs::path& path, std::string_view bytes) {
  auto written = base::write_file_atomic(path, bytes, base::AtomicWriteOptions{.mode = 0600});
  if (!written.ok()) return make_err(AccountError::state(written.error().message()));
  return {};
}

// The manifest keeps the service's member order, except that the entry's
// last member takes the place of the url it no longer needs.
void drop_url(Json& element) {
  // The early return for a missing url also guarantees that the element has a last member for
  // std::prev to reach.
  const auto url = element.find("url");
  if (url == element.end()) return;
  const auto last = std::prev(element.end());
  if (url == last) {
    element.erase("url");
    return;
  }
  // With members a, url, b, c the result is a, c, b: c is written when the loop meets url and
  // skipped at its own place. Both iterators point into the element, so it is replaced only after
  // the loop.
  Json out = Json::object();
  for (auto it = element.begin(); it != element.end(); ++it) {
    if (it == last) continue;
    if (it == url) out[last.key()] = last.value();
    else out[it.key()] = it.value();
  }
  element = std::move(out);
}

}  // namespace

Result<uint64_t, AccountError> export_snapshot(account::Account& account, const fs::path& target) {
  TQ_ASSIGN_OR_RETURN(SnapshotService service, account_snapshot_service(account));
  return export_snapshot_with(service, account.state.account_id, target);
}

Result<uint64_t, AccountError> export_snapshot_with(const SnapshotService& service,
                                                    const std::optional<std::string>& account_id,
                                                    const fs::path& target) {
  if (folder_has_entries(target))
    return make_err(AccountError::message(target.string() + " is not empty. Export into a new folder."));
  const Json empty = Json::object();
  TQ_ASSIGN_OR_RETURN(Json bundle, service.call("POST", "/v1/snapshots/export", &empty));
  // A null answer counts as an empty bundle: the export then holds a manifest with just the
  // account id, the README and an empty blobs folder, and returns 0.
  if (bundle.is_null()) bundle = Json::object();
  if (!bundle.is_object()) return make_err(AccountError::message("The server sent a malformed export bundle."));

  std::error_code ec;
  fs::create_directories(target / "blobs", ec);
  if (ec) return make_err(AccountError::state(ec.message()));

  uint64_t written = 0;
  if (bundle.contains("entries") && bundle["entries"].is_array()) {
    // Taken by reference, because drop_url edits the bundle that is later written as the manifest.
    for (Json& element : bundle["entries"]) {
      if (!element.is_object()) continue;
      const Json* sha = element.contains("blob_sha256") ? &element["blob_sha256"] : nullptr;
      const Json* url = element.contains("url") ? &element["url"] : nullptr;
      const Json* bytes = element.contains("bytes") ? &element["bytes"] : nullptr;
      // An entry without a usable digest, url and length is passed over: it stays in the manifest
      // unchanged and isn't counted. A length of 2^63 or more would not fit the int64_t that fetch
      // takes.
      if (!sha || !sha->is_string() || !url || !url->is_string() || !bytes || !bytes->is_number_integer() ||
          (bytes->is_number_unsigned() && bytes->get<uint64_t>() > INT64_MAX))
        continue;
      const std::string digest = sha->get<std::string>();
      // The digest names a file here: only its exact form may.
      if (!lower_hex_64(digest)) return make_err(AccountError::message("The server sent a malformed export entry."));
      TQ_ASSIGN_OR_RETURN(crypto::Bytes blob, service.fetch(url->get<std::string>(), bytes->get<int64_t>()));
      // Checked before the write, so a file in blobs/ always has the content its name promises.
      if (crypto::sha256_hex(blob) != digest)
        return make_err(AccountError::message("Export blob " + digest + " doesn't match its hash."));
      TQ_TRY(write_out(target / "blobs" / digest,
                       std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size())));
      // This replaces the element's contents, so sha, url and bytes must not be used after it.
      drop_url(element);
      ++written;
    }
  }
  if (!account_id) return make_err(AccountError::message("Not signed in."));
  bundle["account_id"] = *account_id;
  // Written after the loop, once the urls of all written batches are gone. Json is an ordered
  // type, so the members come out in the order they were inserted.
  TQ_TRY(write_out(target / "manifest.json", bundle.dump(2)));
  TQ_TRY(write_out(target / "README.txt", kReadme));
  return written;
}

}  // namespace tq::sync
