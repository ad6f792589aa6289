// Unicode case mapping and composition of UTF-8 texts, through ICU: the full
// lowercase mapping, and the key form in which names compare (NFC, then the
// full lowercase). Pure functions; they own and touch nothing.
#pragma once

#include <string>
#include <string_view>

namespace tq::base {

// The text lowercased by Unicode's full mappings (the root locale).
std::string full_lowercase(std::string_view text);

// Canonical composition (NFC), then the full Unicode lowercase mapping.
std::string normalize_nfc(std::string_view text);

}  // namespace tq::base
