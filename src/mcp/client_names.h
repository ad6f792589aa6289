// How clients are named and matched: the stored form of a client name, the
// names of the system's own programs, the loose comparison of a token label
// with a client name, and the digest under which client tokens are kept.
// Pure; touches nothing.
#pragma once

#include <string>
#include <string_view>

namespace tq::mcp {

// At most 64 characters, control characters dropped, white space trimmed,
// "unnamed" when nothing is left.
std::string sanitize_client_name(std::string_view name);
// One of the seven client names of the system's own programs (exact bytes).
bool internal_client_kind(std::string_view name);
// Both texts reduced to their letters and digits in lower case; false when
// either is empty; true when equal or one contains the other.
bool names_match(std::string_view label, std::string_view name);
// The SHA-256 of the token as 64 lower-case hexadecimal digits.
std::string token_digest(std::string_view token);

}  // namespace tq::mcp
