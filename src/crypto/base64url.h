// Base64url without padding (RFC 4648 section 5), the form of every binary
// value in the account layer's JSON members, payloads and signed texts.
// Pure; touches nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "crypto/bytes.h"

namespace tq::crypto {

// URL-safe alphabet, no "=" padding.
std::string encode_base64url(ByteView bytes);

// Every trailing "=" is removed first, then the text is decoded. None when a
// character outside the URL-safe alphabet remains, when the length cannot be
// a base64 length (one character past a group of four), or when the leftover
// low bits of the last character are not zero; callers attach their own
// messages.
std::optional<Bytes> decode_base64url(std::string_view text);

}  // namespace tq::crypto
