#include "relay/relay_identity.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "base/object_key.h"
#include "base/time.h"
#include "records/json/json_read.h"
#include "records/json/json_writer.h"

namespace tq::relay {
namespace {

namespace json = records::json;

// Far above any identity this client writes; a larger file is damaged.
constexpr size_t kIdentityFileCap = 64 * 1024;

const json::RecordDesc<RelayIdentity>& relay_identity_record() {
  static const auto desc = json::record<RelayIdentity>("RelayIdentity", {
      json::required<&RelayIdentity::device_id>("device_id"),
      json::required<&RelayIdentity::device_secret>("device_secret"),
  });
  return desc;
}

struct RelayIdentityRead : json::RecordRead<RelayIdentity, relay_identity_record> {};

std::optional<RelayIdentity> read_relay_identity(const std::filesystem::path& path) {
  std::string bytes;
  auto read = base::read_file_into(path, kIdentityFileCap, [&bytes](size_t size) {
    bytes.resize(size);
    return std::span<uint8_t>(reinterpret_cast<uint8_t*>(bytes.data()), size);
  });
  if (!read.ok()) return std::nullopt;
  // The file is an object; the reader's array form of a record is not one.
  const size_t first = bytes.find_first_not_of(" \t\r\n");
  if (first == std::string::npos || bytes[first] != '{') return std::nullopt;
  auto identity = json::read_json<RelayIdentity, RelayIdentityRead>(bytes);
  if (!identity.ok()) return std::nullopt;
  return std::move(identity).value();
}

}  // namespace

RelayIdentity new_relay_identity() {
  // Each key takes its random part from the OS random source on its own:
  // two keys of one millisecond from generate() would differ by one, and
  // the id, which the relay sees, would give the secret away.
  const uint64_t now = base::now_unix_ms();
  return RelayIdentity{ObjectKey::generate_at(now).to_string(),
                       ObjectKey::generate_at(now).to_string()};
}

Result<std::filesystem::path, base::FileError> relay_data_dir(const std::filesystem::path& store_folder) {
  std::error_code ec;
  std::filesystem::create_directories(store_folder, ec);
  if (ec) return make_err(base::FileError::from_errno(ec.value(), store_folder.string()));
  std::filesystem::path canonical = std::filesystem::canonical(store_folder, ec);
  if (ec) return make_err(base::FileError::from_errno(ec.value(), store_folder.string()));
  return canonical;
}

std::string write_relay_identity_text(const RelayIdentity& identity) {
  json::JsonWriter w(json::JsonWriter::Style::kPretty);
  w.begin_object();
  w.key("device_id").string(identity.device_id);
  w.key("device_secret").string(identity.device_secret);
  w.end_object();
  return w.take();
}

RelayIdentity load_or_new_relay_identity(const std::filesystem::path& data_folder) {
  if (auto existing = read_relay_identity(data_folder / kRelayIdentityFile)) return std::move(*existing);
  return new_relay_identity();
}

Status<base::FileError> keep_relay_identity(const std::filesystem::path& data_folder, const RelayIdentity& identity) {
  const std::filesystem::path path = data_folder / kRelayIdentityFile;
  if (read_relay_identity(path) == identity) return {};
  // Replaced whole and owner-only: a crash leaves the old file or the new
  // one, and a link in its place is replaced, its target left alone.
  return base::write_file_atomic(path, write_relay_identity_text(identity), {.mode = 0600});
}

}  // namespace tq::relay
