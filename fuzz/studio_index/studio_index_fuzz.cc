// Backup index entries as the studio reads them back: the first byte picks
// whether the rest is a whole sealed object, a packed body sealed here under
// the right key and keyed name, or the entry JSON itself (packed here as the
// sealing code packs it).
//
// What must hold: nothing crashes; an entry that opens has a project id and
// comes back unchanged through sealing and opening again.
#include <vector>

#include "fuzz/common/fuzz_check.h"
#include "fuzz/common/studio_seal.h"
#include "studio/object_keys.h"
#include "studio/project_paths.h"
#include "studio/sealed_records.h"

namespace {

using namespace tq;

constexpr std::string_view kAccount = "acct";
constexpr std::string_view kKeyedName = "kn";

void open_body(studio::ByteView body) {
  const std::vector<account::VaultKey> keys{fuzz::studio_fuzz_key(1)};
  const auto key = studio::index_entry_key(keys[0].key, fuzz::studio_fuzz_salt(), kAccount, kKeyedName);
  const auto sealed = fuzz::seal_raw_body("TSI1", keys[0], key, studio::index_data(kKeyedName), body);
  const auto opened = studio::open_index_entry(keys, kAccount, kKeyedName, sealed);
  if (!opened.ok()) return;
  TQ_FUZZ_CHECK(studio::is_project_id(opened->project_id), "an entry without a project id opened");
  const auto again = studio::seal_index_entry(keys[0], kAccount, kKeyedName, *opened);
  TQ_FUZZ_CHECK(again.ok(), "an opened entry does not seal");
  const auto back = studio::open_index_entry(keys, kAccount, kKeyedName, *again);
  TQ_FUZZ_CHECK(back.ok() && *back == *opened, "an entry changed through sealing");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const studio::ByteView rest(data + 1, size - 1);
  const std::vector<account::VaultKey> keys{fuzz::studio_fuzz_key(1)};
  switch (data[0] % 3) {
    case 0:
      TQ_FUZZ_CHECK(!studio::open_index_entry(keys, kAccount, kKeyedName, rest).ok(),
                    "an entry opened without its key");
      break;
    case 1:
      open_body(rest);
      break;
    default: {
      const auto packed = studio::pack_body(rest);
      if (packed.ok()) open_body(*packed);
      if (auto parsed = studio::parse_index_entry_json(crypto::text_of(rest))) {
        TQ_FUZZ_CHECK(studio::parse_index_entry_json(studio::index_entry_json(*parsed)) == parsed,
                      "an entry's JSON form does not read back");
      }
      break;
    }
  }
  return 0;
}
