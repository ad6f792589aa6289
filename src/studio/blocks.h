// Content blocks of a project backup: a file cut into 4 MiB pieces, each
// named by a keyed hash of its content (the block id: HMAC-SHA256 under a key
// derived from the naming vault key and the account id, so equal content
// shares one name within an account and no name means anything outside it)
// and sealed as a "TSB1" object bound to that name. Pure functions of their
// arguments and the random source; derived keys are wiped.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "studio/sealed_object.h"

namespace tq::studio {

inline constexpr uint64_t kBlockBytes = 4194304;

// ceil(size / 4 MiB): an empty file has none.
uint64_t block_count_for_size(uint64_t size);

// Exactly 64 characters of 0-9 and a-f.
bool is_block_id_text(std::string_view text);

// The block id of the content, as 64 lower-case hexadecimal characters.
std::string block_id(const account::VaultKey& naming_key, std::string_view account_id, ByteView content);

struct SealedBlock {
  std::string id;
  Bytes sealed;
};

// Seals 1 to 4 MiB of content under `key`, named with `naming_key`.
Result<SealedBlock, std::string> seal_block(const account::VaultKey& key, const account::VaultKey& naming_key,
                                            std::string_view account_id, ByteView content);

// The content of a block stored under `id`; it must open and its content must
// hash to the id under one of the keys, in list order.
Result<Bytes, std::string> open_block(std::span<const account::VaultKey> keys, std::string_view account_id,
                                      std::string_view id, ByteView sealed);

}  // namespace tq::studio
