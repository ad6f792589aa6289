// Standard base64 (RFC 4648 alphabet with "+" and "/", "=" padding), the
// form in which binary content travels inside JSON texts, and the looser
// forms people and tools also write it in. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tq::base {

// The padded base64 text of the bytes.
std::string encode_base64(std::string_view bytes);

// The bytes of a padded base64 text; none for anything else: characters
// outside the alphabet (white space included), missing or misplaced padding,
// or bits left over after the last byte.
std::optional<std::string> decode_base64(std::string_view text);
// The same bytes as a byte vector, for a caller that keeps them as one.
std::optional<std::vector<uint8_t>> decode_base64_bytes(std::string_view text);
// The bytes of the same alphabet's text without padding; none for one with
// "=", a length that leaves a lone symbol, or bits left over after the last
// byte.
std::optional<std::vector<uint8_t>> decode_unpadded_base64_bytes(std::string_view text);

// The bytes of base64 as a lenient decoder reads it: ASCII white space
// anywhere skipped (the line breaks of `base64 FILE` and of MIME, blanks
// around it), the URL-safe alphabet ("-" and "_") taken as well as the
// standard one, "=" padding optional (but only at the end, and only as
// much as the last group lacks), and bits left over after the last byte
// ignored. None for another character, other padding, or a lone symbol
// past the last whole byte.
std::optional<std::string> decode_lenient_base64(std::string_view text);

}  // namespace tq::base
