// New folders of the person's own under Documents/TavelQuorn (one per use:
// "Recovery", "Exports", "Restores") and files created new inside them
// (never over an existing one).
// Touches the home folder's Documents folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tq::account_pages {

inline constexpr std::string_view kRecoveryPhraseFileName = "TavelQuorn-recovery-phrase.txt";

// Documents/TavelQuorn/<area> made with its parents; the result is a
// subfolder not yet there (not created), named by the UTC minute
// "YYYY-MM-DD HHMM", or that name and "-1" to "-99" when taken.
Result<std::filesystem::path, std::string> new_documents_folder(std::string_view area, uint64_t now_unix_ms);
Result<std::filesystem::path, std::string> new_documents_folder(std::string_view area);

// Creates the file new (failing when it exists, never through a link),
// owner-only, and writes the text, flushed; the file appears only whole, so
// a full disk leaves none of it. Failures name the path.
Status<std::string> write_new_file(const std::filesystem::path& path, std::string_view text);

}  // namespace tq::account_pages
