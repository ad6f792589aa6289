// The readers of sealed batches, personal ("TQS1") and shared ("TQT1"). The
// first byte picks the kind (bit 0) and what the rest is (bits 1 and 2):
//   0: a whole frame, opened as it stands with the fixed keys held (header
//      checks, key lookup, the tag);
//   1: a padded plaintext, sealed under the fixed key first, so that the
//      length prefix, the zstd stream and the body reader see it;
//   2: a body text, compressed and framed as the sealer does first.
// What must hold: nothing crashes; a batch that opens seals again (through
// the public sealers) to a frame that opens to the same writer, operations
// and key version.
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "crypto/sealed_object.h"
#include "crypto/zstd_frame.h"
#include "fuzz/common/fuzz_check.h"
#include "fuzz/common/seed_output.h"
#include "sync_frames/sealed_batch.h"

namespace {

using namespace tq;
using namespace tq::sync_frames;

constexpr std::string_view kAccount = "01JACCOUNTAAAAAAAAAAAAAAAA";
constexpr std::string_view kOrg = "01JORGAAAAAAAAAAAAAAAAAAAA";
constexpr std::string_view kPartition = "01JPARTAAAAAAAAAAAAAAAAAAA";

const crypto::Secret32& fixed_key() {
  static const crypto::Secret32 key = [] {
    crypto::Secret32 k;
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 7 + 1);
    return k;
  }();
  return key;
}
const HeldKeys& held() {
  static const HeldKeys keys = {{1, fixed_key()}};
  return keys;
}

DeriveBatchKey derive(bool shared) { return shared ? shared_batch_key(kOrg, kPartition) : personal_batch_key(kAccount); }

crypto::Bytes framed_body(bool shared, std::string_view body) {
  auto padded = crypto::pack_for_sealing(crypto::SealedPacking::kZstdBlocks, crypto::bytes_of(body));
  if (!padded.ok()) return {};
  return seal_padded(shared ? kSharedFrame : kPersonalFrame, fixed_key(), 1, derive(shared), padded.value());
}

Result<OpenedBatch, account::AccountError> open(bool shared, crypto::ByteView sealed) {
  return shared ? decrypt_shared_batch(held(), kOrg, kPartition, sealed) : decrypt_sync_batch(held(), kAccount, sealed);
}

void check_round_trip(bool shared, const OpenedBatch& opened) {
  const account::VaultKey vault{fixed_key(), opened.key_version};
  const account::PartitionKey partition{fixed_key(), opened.key_version};
  auto again = shared ? encrypt_shared_batch(partition, kOrg, kPartition, opened.device, opened.account, opened.ops)
                      : encrypt_sync_batch(vault, kAccount, opened.device, opened.ops);
  TQ_FUZZ_CHECK(again.ok(), "an opened batch does not seal again");
  auto reopened = open(shared, again.value());
  TQ_FUZZ_CHECK(reopened.ok(), "a resealed batch does not open");
  TQ_FUZZ_CHECK(reopened->ops == opened.ops, "the operations changed on their way");
  TQ_FUZZ_CHECK(reopened->device == opened.device && reopened->account == opened.account, "the writer changed");
  TQ_FUZZ_CHECK(reopened->key_version == opened.key_version, "the key version changed");
}

void write_seeds(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const std::string body =
      R"({"v":1,"device":"3f1c","ops":[{"op":"tombstone","key":"01JKEYCCCCCCCCCCCCCCCCCCCC","deleted_at":5}]})";
  const std::string shared_body = R"({"v":1,"device":"3f1c","account":"01JACCOUNTAAAAAAAAAAAAAAAA","ops":[]})";
  auto seed = [&](const char* name, uint8_t choice, crypto::ByteView rest) {
    std::string bytes(1, static_cast<char>(choice));
    bytes += crypto::text_of(rest);
    std::ofstream(dir / name, std::ios::binary) << bytes;
  };
  seed("personal_frame", 0, framed_body(false, body));
  seed("shared_frame", 1, framed_body(true, shared_body));
  auto c = crypto::zstd_compress(crypto::bytes_of(body));
  crypto::Bytes plain = {0, 0, 0, static_cast<uint8_t>(c.value().size())};
  plain.insert(plain.end(), c.value().begin(), c.value().end());
  plain.insert(plain.end(), 8, 0);
  seed("personal_plaintext", 2, plain);
  seed("personal_body", 4, crypto::bytes_of(body));
  seed("shared_body", 5, crypto::bytes_of(shared_body));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tq::fuzz::write_seeds_if_asked(write_seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool shared = (data[0] & 1) != 0;
  const int mode = (data[0] >> 1) & 3;
  const crypto::ByteView rest(data + 1, size - 1);
  crypto::Bytes sealed;
  if (mode == 0) {
    sealed.assign(rest.begin(), rest.end());
  } else if (mode == 1) {
    sealed = seal_padded(shared ? kSharedFrame : kPersonalFrame, fixed_key(), 1, derive(shared), rest);
  } else {
    sealed = framed_body(shared, crypto::text_of(rest));
  }
  auto opened = open(shared, sealed);
  if (opened.ok()) check_round_trip(shared, opened.value());
  return 0;
}
