// The daily look for a newer release: the update manifest (a small JSON
// object with `version` and `url`) fetched over HTTPS with curl, only from
// the address in TAVELQUORN_UPDATE_MANIFEST_URL, https only across
// redirections, at most 64 KiB and 10 seconds. Every failure is "nothing".
// Runs curl; touches no file.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "tray/tray_event.h"

namespace tq::tray {

// Whether `version` (leading "v"s dropped, pieces split at ".", a piece
// that is not a number counting 0) is newer than this build.
bool update_available(std::string_view version);

// The manifest's text read into an update, when it announces a newer one.
std::optional<UpdateInfo> read_update_manifest(std::string_view text);

std::optional<UpdateInfo> fetch_update_manifest();

// The update thread: checks at once, then every day, until a send fails or
// the stop comes.
void run_update_thread(SenderHandle sender, std::stop_token stop);

}  // namespace tq::tray
