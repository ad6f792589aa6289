/*
 * Looks for a newer release by fetching a small JSON manifest, checking it and comparing its
 * version with the running one. The daily loop calls the fetch without arguments, which takes the
 * address from the environment and passes it to the fetch that does the request; the reply body
 * then goes through the parser and the version comparison. A failure at any step comes out as no
 * update, so the loop posts an event only for a manifest that passed them all.
 */
#include "tray/update_check.h"

#include <chrono>
#include <cstdlib>
#include <stop_token>
#include <vector>

#include "base/text.h"
#include "http/service_address.h"
#include "platform/worker_threads.h"
#include "records/json/json_wire.h"
#include "tray/tray_context.h"

namespace tq::tray {
namespace {

// Bounds both the bytes read from the network and the text given to the JSON reader.
constexpr uint64_t kManifestLimit = 64 * 1024;
constexpr std::chrono::milliseconds kManifestTimeLimit{10'000};

struct UpdateManifest {
  std::string version;
  std::string url;
};

const records::json::RecordDesc<UpdateManifest>& update_manifest_record() {
  static const auto desc = records::json::wire_record<UpdateManifest>("UpdateManifest", {
      records::json::required<&UpdateManifest::version>("version"),
      records::json::required<&UpdateManifest::url>("url"),
  });
  return desc;
}

// Gives one number per piece and so never an empty list: "1.10.x" gives 1, 10, 0, and empty text a
// single 0.
std::vector<uint64_t> version_pieces(std::string_view text) {
  std::vector<uint64_t> pieces;
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    const std::string_view piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    uint64_t value = 0;
    bool number = !piece.empty();
    for (char c : piece) {
      // The bound on `value` keeps the next step, times ten plus at most 9, within 64 bits; a
      // longer number counts 0 instead of wrapping.
      if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) {
        number = false;
        break;
      }
      value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    pieces.push_back(number ? value : 0);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return pieces;
}

bool https_address(std::string_view text) { return text.size() >= 8 && text.starts_with("https://"); }

}  // namespace

bool update_available(std::string_view version) {
  while (version.starts_with('v')) version.remove_prefix(1);
  const std::vector<uint64_t> offered = version_pieces(version);
  const std::vector<uint64_t> running = version_pieces(kProductVersion);
  // The shorter list is filled up with zeros, so 1.2 equals 1.2.0 and is no update. Pieces compare
  // as numbers: 1.10 is newer than 1.9.
  for (size_t i = 0; i < std::max(offered.size(), running.size()); ++i) {
    const uint64_t a = i < offered.size() ? offered[i] : 0;
    const uint64_t b = i < running.size() ? running[i] : 0;
    if (a != b) return a > b;
  }
  return false;
}

std::optional<UpdateInfo> read_update_manifest(std::string_view text) {
  if (!base::is_valid_utf8(text)) return std::nullopt;
  auto manifest =
      records::json::read_wire<UpdateManifest, records::json::RecordRead<UpdateManifest, update_manifest_record>>(
          text, kManifestLimit);
  if (!manifest.ok()) return std::nullopt;
  // Stricter than update_available, which would count an odd piece as 0: "2.0-rc1" refuses the
  // whole manifest here.
  for (char c : manifest->version) {
    if (!(c >= '0' && c <= '9') && c != '.' && c != 'v') return std::nullopt;
  }
  if (!https_address(manifest->url)) return std::nullopt;
  if (!update_available(manifest->version)) return std::nullopt;
  return UpdateInfo{manifest->version, manifest->url};
}

std::optional<UpdateInfo> fetch_update_manifest(std::string_view address, const http::TransportSettings& transport) {
  if (!base::is_valid_utf8(address) || !https_address(address)) return std::nullopt;
  const http::HttpAgent agent(transport, kManifestTimeLimit, /*shared_pool=*/false);
  http::HttpRequest request;
  request.method = "GET";
  request.url = std::string(address);
  request.headers.push_back("Accept: application/json");
  request.read_limit = kManifestLimit;
  // A release site on this computer is a test's or a developer's; any
  // other may only be a public https address.
  auto reply = agent.perform(request, http::AddressRules{http::is_loopback_base(address)});
  if (!reply.ok() || reply->status != 200 || reply->cut_off) return std::nullopt;
  return read_update_manifest(reply->body);
}

std::optional<UpdateInfo> fetch_update_manifest() {
  const char* address = std::getenv("TAVELQUORN_UPDATE_MANIFEST_URL");
  if (!address) return std::nullopt;
  return fetch_update_manifest(address, {});
}

void run_update_thread(SenderHandle sender, std::stop_token stop) {
  do {
    // The stop token is consulted only in the sleep, so a fetch under way runs to its end first.
    if (auto update = fetch_update_manifest()) {
      if (!sender->post(UpdateFound{*update})) return;
    }
  } while (!platform::sleep_unless_stopped(stop, std::chrono::hours(24)));
}

}  // namespace tq::tray
