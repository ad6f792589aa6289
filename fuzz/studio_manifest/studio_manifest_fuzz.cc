// Snapshot manifests as the studio reads them back: the first byte picks
// whether the rest is a whole sealed object, a packed body sealed here under
// the right key, project and number, or the manifest JSON itself (packed
// here as the sealing code packs it).
//
// What must hold: nothing crashes; a manifest that opens is the project and
// snapshot asked for, passes the snapshot checks, and comes back unchanged
// through sealing and opening again.
#include <string>
#include <vector>

#include "fuzz/common/fuzz_check.h"
#include "fuzz/common/studio_seal.h"
#include "studio/object_keys.h"
#include "studio/sealed_records.h"

namespace {

using namespace tq;

constexpr std::string_view kAccount = "acct";
constexpr std::string_view kProject = "0123456789abcdef0123456789abcdef";
constexpr uint64_t kSnapshot = 3;

void check_opened(const std::vector<account::VaultKey>& keys, const studio::Manifest& manifest) {
  TQ_FUZZ_CHECK(manifest.project_id == kProject && manifest.snapshot == kSnapshot && manifest.v == 1,
                "a manifest that was not asked for opened");
  TQ_FUZZ_CHECK(studio::check_snapshot(manifest).ok(), "an opened manifest fails the snapshot checks");
  const auto again = studio::seal_manifest(keys[0], kAccount, manifest);
  TQ_FUZZ_CHECK(again.ok(), "an opened manifest does not seal");
  const auto back = studio::open_manifest(keys, kAccount, kProject, kSnapshot, *again);
  TQ_FUZZ_CHECK(back.ok() && *back == manifest, "a manifest changed through sealing");
}

void open_body(studio::ByteView body) {
  const std::vector<account::VaultKey> keys{fuzz::studio_fuzz_key(1)};
  const auto key = studio::manifest_key(keys[0].key, fuzz::studio_fuzz_salt(), kAccount, kProject);
  const auto sealed = fuzz::seal_raw_body("TSM1", keys[0], key, studio::manifest_data(kProject, kSnapshot), body);
  const auto opened = studio::open_manifest(keys, kAccount, kProject, kSnapshot, sealed);
  if (opened.ok()) check_opened(keys, *opened);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const studio::ByteView rest(data + 1, size - 1);
  const std::vector<account::VaultKey> keys{fuzz::studio_fuzz_key(1)};
  switch (data[0] % 3) {
    case 0:
      TQ_FUZZ_CHECK(!studio::open_manifest(keys, kAccount, kProject, kSnapshot, rest).ok(),
                    "a manifest opened without its key");
      break;
    case 1:
      open_body(rest);
      break;
    default: {
      const auto packed = studio::pack_body(rest);
      if (packed.ok()) open_body(*packed);
      if (auto parsed = studio::parse_manifest_json(crypto::text_of(rest))) {
        TQ_FUZZ_CHECK(studio::parse_manifest_json(studio::manifest_json(*parsed)) == parsed,
                      "a manifest's JSON form does not read back");
      }
      break;
    }
  }
  return 0;
}
