// Content blocks as the studio reads them back from the account: the first
// byte picks whether the rest is a whole sealed object (header refusals,
// the tag) or a packed body that is sealed here under the right key and name
// and then opened (framing, padding, zstd with its output cap, the name
// check).
//
// What must hold: nothing crashes; unpacking never gives more than its
// limit; a block that opens gives the same content as unpacking its body,
// and that content names itself.
#include <vector>

#include "fuzz/common/fuzz_check.h"
#include "fuzz/common/studio_seal.h"
#include "studio/blocks.h"
#include "studio/object_keys.h"

namespace {

using namespace tq;

constexpr std::string_view kAccount = "acct";

void sealed_whole(studio::ByteView input) {
  const std::vector<account::VaultKey> keys{fuzz::studio_fuzz_key(1)};
  const std::string id(64, 'a');
  const auto out = studio::open_block(keys, kAccount, id, input);
  TQ_FUZZ_CHECK(!out.ok(), "a block opened without its key");
}

void body(studio::ByteView input, size_t small_limit) {
  const auto capped = studio::unpack_body(input, small_limit);
  if (capped.ok()) TQ_FUZZ_CHECK(capped->size() <= small_limit, "unpacking went past its limit");
  const auto unpacked = studio::unpack_body(input, studio::kBlockBytes);
  if (capped.ok()) TQ_FUZZ_CHECK(unpacked.ok() && *unpacked == *capped, "a higher limit changed the content");

  const std::vector<account::VaultKey> keys{fuzz::studio_fuzz_key(1), fuzz::studio_fuzz_key(2)};
  // The name the block claims: its content's under key 2 when it unpacks,
  // else any well-formed name.
  const std::string id = unpacked.ok() && !unpacked->empty()
                             ? studio::block_id(keys[1], kAccount, *unpacked)
                             : std::string(64, '0');
  studio::Bytes raw_id;
  for (size_t i = 0; i < 64; i += 2) raw_id.push_back(static_cast<uint8_t>(std::stoi(id.substr(i, 2), nullptr, 16)));
  const auto key = studio::block_key(keys[0].key, fuzz::studio_fuzz_salt(), kAccount);
  const auto sealed = fuzz::seal_raw_body("TSB1", keys[0], key, raw_id, input);
  const auto opened = studio::open_block(keys, kAccount, id, sealed);
  if (opened.ok()) {
    TQ_FUZZ_CHECK(unpacked.ok() && *opened == *unpacked, "an opened block differs from its body");
    TQ_FUZZ_CHECK(studio::block_id(keys[1], kAccount, *opened) == id, "an opened block does not name itself");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const studio::ByteView rest(data + 1, size - 1);
  switch (data[0] % 2) {
    case 0:
      sealed_whole(rest);
      break;
    default:
      body(rest, data[0]);  // also under a small limit, to reach the cap
      break;
  }
  return 0;
}
