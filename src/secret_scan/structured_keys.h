// Private keys written as structured data rather than a PEM block: a JSON
// Web Key, alone or in a key set (".well-known/jwks.json"), with its private
// members ("d", "p" or "q" beside "kty"), and .NET's RSAKeyValue XML with
// its private exponent or a prime ("<D>", "<P>"). The public forms of both,
// which a site hands out, hold none, and neither does a member that holds a
// stand-in ("...", "<d>") instead of a value. Each find is judged within
// 64 KiB of where it starts, and each byte of the text read a bounded
// number of times, however many objects open in it. Pure functions.
#pragma once

#include <string_view>

namespace tq::secret_scan {

bool holds_structured_private_key(std::string_view text);

}  // namespace tq::secret_scan
