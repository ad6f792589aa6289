/*
 * Converts the client identity settings to and from JSON text, and loads and saves that text in
 * the store folder. Reading is driven by the descriptors, while writing spells out the same keys
 * by hand, so a new field has to be added in both places to survive a save and a load. Load and
 * save do no locking here, so callers that change the settings concurrently must order their own
 * load, change and save steps.
 */
#include "records/client_identity.h"

#include "base/atomic_file.h"
#include "records/json/json_writer.h"

namespace tq::records {
namespace {

// Indexed by the enumerator's value, so the order must match Decision. The reader takes the same
// table, which keeps written and read names alike.
constexpr std::string_view kDecisions[] = {"pending", "allowed", "blocked"};

// The defaulted keys are the two the writer leaves out when they are none; an entry that lacks one
// of the others fails the read.
const json::RecordDesc<KnownClient>& known_client_record() {
  static const auto desc = json::record<KnownClient>("KnownClient", {
      json::required<&KnownClient::name>("name"),
      json::defaulted<&KnownClient::host_exe>("host_exe"),
      json::required<&KnownClient::first_seen_unix_ms>("first_seen_unix_ms"),
      json::required<&KnownClient::last_seen_unix_ms>("last_seen_unix_ms"),
      json::required<&KnownClient::decision>("decision"),
      json::defaulted<&KnownClient::token_label>("token_label"),
  });
  return desc;
}

// With all keys defaulted, an empty object {} reads as the default settings: tokens not required,
// no clients, no digests.
const json::RecordDesc<ClientIdentitySettings>& settings_record() {
  static const auto desc = json::record<ClientIdentitySettings>("ClientIdentitySettings", {
      json::defaulted<&ClientIdentitySettings::require_tokens>("require_tokens"),
      json::defaulted<&ClientIdentitySettings::known>("known"),
      json::defaulted<&ClientIdentitySettings::tokens>("tokens"),
  });
  return desc;
}

}  // namespace

// There is no range check, so the value must be one of the declared enumerators; kBlocked is 2 and
// gives "blocked".
std::string_view decision_name(Decision decision) { return kDecisions[static_cast<size_t>(decision)]; }

json::JsonResult<ClientIdentitySettings> read_client_identity_text(std::string_view bytes) {
  return json::read_json<ClientIdentitySettings>(bytes);
}

std::string write_client_identity_text(const ClientIdentitySettings& settings) {
  json::JsonWriter w(json::JsonWriter::Style::kPretty);
  w.begin_object();
  w.key("require_tokens").boolean(settings.require_tokens);
  w.key("known").begin_array();
  for (const KnownClient& client : settings.known) {
    w.begin_object();
    w.key("name").string(client.name);
    // A missing host_exe and an empty one are different values: none omits the key, while an empty
    // string is written as "".
    if (client.host_exe) w.key("host_exe").string(*client.host_exe);
    w.key("first_seen_unix_ms").unsigned_integer(client.first_seen_unix_ms);
    w.key("last_seen_unix_ms").unsigned_integer(client.last_seen_unix_ms);
    w.key("decision").string(decision_name(client.decision));
    if (client.token_label) w.key("token_label").string(*client.token_label);
    w.end_object();
  }
  w.end_array();
  w.key("tokens").begin_object();
  // The label itself becomes the JSON key, and the map's ordering makes equal settings produce
  // identical text.
  for (const auto& [label, digest] : settings.tokens) w.key(label).string(digest);
  w.end_object();
  w.end_object();
  return w.take();
}

tq::Result<ClientIdentitySettings, std::string> load_client_identity(const std::filesystem::path& store_folder) {
  std::filesystem::path path = store_folder / kClientIdentityFile;
  auto bytes = base::read_file(path);
  if (!bytes.ok()) {
    // Only a missing file counts as a fresh store. Other failures must stay errors: defaults in
    // their place would drop require_tokens and the user's decisions, and the next save would
    // write that loss to disk.
    if (bytes.error().not_found()) return ClientIdentitySettings{};
    return tq::make_err(path.string() + ": " + bytes.error().message());
  }
  auto settings = read_client_identity_text(*bytes);
  if (!settings.ok()) return tq::make_err(path.string() + ": " + settings.error().to_string());
  return std::move(settings).value();
}

// Writes the full settings, not a change to them, so whatever the caller did not load first is
// lost from the file.
tq::Status<std::string> save_client_identity(const std::filesystem::path& store_folder,
                                             const ClientIdentitySettings& settings) {
  auto written = base::write_file_atomic(store_folder / kClientIdentityFile, write_client_identity_text(settings));
  if (!written.ok()) return tq::make_err(written.error().message());
  return {};
}

}  // namespace tq::records

namespace tq::records::json {

TQ_JSON_READ_RECORD(KnownClient, known_client_record)
TQ_JSON_READ_RECORD(ClientIdentitySettings, settings_record)

JsonResult<Decision> JsonRead<Decision>::read(TextDeserializer& de) {
  return read_unit_enum<Decision>(de, kDecisions, std::size(kDecisions));
}
JsonResult<Decision> JsonRead<Decision>::read(ContentDeserializer& de) {
  return read_unit_enum<Decision>(de, kDecisions, std::size(kDecisions));
}

}  // namespace tq::records::json
