// Opening a web page in the person's default browser and a folder in the
// desktop's file manager, for the account pages. The launcher (xdg-open,
// found on PATH) is started directly with the address or folder as its one
// argument, never through a shell, and waited for. Only well-formed https
// addresses are ever handed to it: the address comes from the account
// service. Touches the launcher program.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tq::account_pages {

// Begins with "https://" (exactly, lower case), names a host, and holds only
// printable ASCII without blanks.
bool is_openable_page(std::string_view url);

// True when the launcher ran and was waited for (its exit code is not
// examined); false for an address refused above or a launcher that could
// not be started.
bool open_in_browser(std::string_view url);

// "The server sent no page to open." without an address; "Couldn't open
// your browser. The page is <url>" when it could not be opened, so that the
// page can show the address to open by hand.
Status<std::string> open_browser_or_show(const std::optional<std::string>& url);

// Shows the folder (made absolute first); any failure is ignored.
void show_in_explorer(const std::filesystem::path& folder);

}  // namespace tq::account_pages
