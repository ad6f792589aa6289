// The daily look for a newer release: the update manifest (a small JSON
// object with `version` and `url`, read as a wire record) fetched through
// the services' HTTPS transport, only from the address in
// TAVELQUORN_UPDATE_MANIFEST_URL: https only, no redirect followed, at most
// 64 KiB and 10 seconds. Every failure (a redirect and an error status
// included) is "nothing". Touches the network only.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "http/http_transport.h"
#include "tray/tray_event.h"

namespace tq::tray {

// Whether `version` (leading "v"s dropped, pieces split at ".", a piece
// that is not a number counting 0) is newer than this build.
bool update_available(std::string_view version);

// The manifest's text read into an update, when it announces a newer one.
std::optional<UpdateInfo> read_update_manifest(std::string_view text);

// The manifest at `address`, when it announces a newer release; the
// transport settings are the tests' (their own certificate authority).
std::optional<UpdateInfo> fetch_update_manifest(std::string_view address, const http::TransportSettings& transport);

// The same for TAVELQUORN_UPDATE_MANIFEST_URL; nothing without it.
std::optional<UpdateInfo> fetch_update_manifest();

// The update thread: checks at once, then every day, until a send fails or
// the stop comes.
void run_update_thread(SenderHandle sender, std::stop_token stop);

}  // namespace tq::tray
