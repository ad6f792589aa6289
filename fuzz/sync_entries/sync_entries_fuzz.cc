// The readers of signed sync log rows, personal and shared, over one JSON
// text from the service.
// What must hold: nothing crashes; a row that reads gives the same entry,
// signed text and hash when its members are written back as a row.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "crypto/base64url.h"
#include "fuzz/common/fuzz_check.h"
#include "sync_frames/sync_entry.h"

namespace {

using namespace tq;
using namespace tq::sync_frames;
using Json = nlohmann::ordered_json;

std::string b64(crypto::ByteView bytes) { return crypto::encode_base64url(bytes); }

Json personal_row(const SyncEntry& e) {
  return {{"seq", e.seq},         {"prev_hash", b64(e.prev_hash)},       {"kind", e.kind},
          {"blob_sha256", e.blob_sha256}, {"bytes", e.bytes},            {"key_version", e.key_version},
          {"author", e.author},   {"roster_seq", e.roster_seq},          {"roster_hash", b64(e.roster_hash)},
          {"signature", b64(e.signature)}};
}

Json shared_row(const SharedEntry& e) {
  return {{"seq", e.seq},
          {"prev_hash", b64(e.prev_hash)},
          {"kind", e.kind},
          {"blob_sha256", e.blob_sha256},
          {"bytes", e.bytes},
          {"pk_version", e.pk_version},
          {"author_account", e.author_account},
          {"author_device", e.author_device},
          {"author_roster_seq", e.author_roster_seq},
          {"org_seq", e.org_seq},
          {"org_hash", b64(e.org_hash)},
          {"signature", b64(e.signature)}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Json row = Json::parse(std::string_view(reinterpret_cast<const char*>(data), size), nullptr, false);
  if (row.is_discarded()) return 0;
  if (const auto e = parse_sync_entry(row)) {
    const auto again = parse_sync_entry(personal_row(*e));
    TQ_FUZZ_CHECK(again.has_value(), "a personal entry does not read back");
    TQ_FUZZ_CHECK(sync_entry_signing_text(*again, "a") == sync_entry_signing_text(*e, "a"), "the signed text changed");
    TQ_FUZZ_CHECK(sync_entry_hash(*again, "a") == sync_entry_hash(*e, "a"), "the hash changed");
  }
  if (const auto e = parse_shared_entry(row)) {
    const auto again = parse_shared_entry(shared_row(*e));
    TQ_FUZZ_CHECK(again.has_value(), "a shared entry does not read back");
    TQ_FUZZ_CHECK(shared_entry_hash(*again, "o", "p") == shared_entry_hash(*e, "o", "p"), "the hash changed");
  }
  return 0;
}
