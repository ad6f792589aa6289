// The reader of sealed key blobs ("TQK1"). The first byte picks what the
// rest is: bit 0 clear, a project id piece and a whole blob, opened as they
// stand with the fixed vault key held; bit 0 set, a project id piece and a
// plaintext, sealed for that id under the fixed key first, so that the
// name and value readers see it (bit 1 set: the id is derived from the
// piece as a key name instead).
// What must hold: nothing crashes; a key that opens was stored under its
// name's project id, and seals again to a blob that opens to the same name
// and value.
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz/common/byte_reader.h"
#include "fuzz/common/fuzz_check.h"
#include "fuzz/common/seed_output.h"
#include "sync_frames/sealed_key.h"

namespace {

using namespace tq;
using namespace tq::sync_frames;

constexpr std::string_view kAccount = "01JACCOUNTAAAAAAAAAAAAAAAA";

const account::VaultKey& fixed_key() {
  static const account::VaultKey key = [] {
    account::VaultKey k;
    for (size_t i = 0; i < k.key.size(); ++i) k.key[i] = static_cast<uint8_t>(i * 5 + 3);
    k.version = 1;
    return k;
  }();
  return key;
}

const HeldKeys& held() {
  static const HeldKeys keys = {{1, fixed_key().key}};
  return keys;
}

std::string piece_with_length(std::string_view piece) {
  std::string out;
  out.push_back(static_cast<char>(piece.size() & 0xff));
  out.push_back(static_cast<char>(piece.size() >> 8));
  return out + std::string(piece);
}

void write_seeds(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const std::string name = "OPENAI_API_KEY";
  const std::string id = derive_project_name_key(fixed_key(), kAccount, name);
  auto blob = seal_synced_key(fixed_key(), kAccount, name, crypto::bytes_of("sk-seed"));
  std::ofstream(dir / "blob", std::ios::binary) << std::string(1, '\0') << piece_with_length(id)
                                                << crypto::text_of(blob.value());
  std::ofstream(dir / "plaintext", std::ios::binary) << std::string(1, '\3') << piece_with_length(name)
                                                     << std::string(1, static_cast<char>(name.size())) << name
                                                     << "sk-seed";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tq::fuzz::write_seeds_if_asked(write_seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tq::fuzz::ByteReader in(data, size);
  const uint8_t choice = in.byte();
  const std::string_view piece = in.piece();
  const std::string_view rest = in.rest();
  const std::string id = (choice & 2) != 0 ? derive_project_name_key(fixed_key(), kAccount, piece) : std::string(piece);
  const crypto::Bytes blob = (choice & 1) != 0 ? seal_key_plaintext(fixed_key(), kAccount, id, crypto::bytes_of(rest))
                                               : crypto::Bytes(rest.begin(), rest.end());
  auto opened = open_synced_key(held(), kAccount, id, blob);
  if (!opened.ok()) return 0;
  TQ_FUZZ_CHECK(derive_project_name_key(fixed_key(), kAccount, opened->name) == id,
                "a key opened from an id its name does not lead to");
  auto again = seal_synced_key(fixed_key(), kAccount, opened->name, opened->value.view());
  TQ_FUZZ_CHECK(again.ok(), "an opened key does not seal again");
  auto reopened = open_synced_key(held(), kAccount, id, again.value());
  TQ_FUZZ_CHECK(reopened.ok() && reopened->name == opened->name && reopened->value == opened->value,
                "the key changed on its way");
  return 0;
}
