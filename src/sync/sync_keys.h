// Keys as sync records write them: the 26-character ULID text (read back
// strictly, without the aliases the tools accept), and the hexadecimal form
// of 16 bytes that operations name the embedding model by. Pure.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/engine_error.h"
#include "base/object_key.h"

namespace tq::sync {

// Exactly 26 symbols of "0123456789ABCDEFGHJKMNPQRSTVWXYZ" in either case;
// bits beyond 128 carried by the first symbol are dropped. Anything else is
// Corrupt "sync op names a malformed key".
EngineResult<ObjectKey> parse_sync_key(std::string_view text);

// The 16 bytes in stored order as 32 lowercase hexadecimal digits.
std::string key_hex(std::span<const uint8_t, 16> bytes);

}  // namespace tq::sync
