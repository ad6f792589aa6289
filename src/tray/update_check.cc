#include "tray/update_check.h"

#include <chrono>
#include <cstdlib>
#include <stop_token>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "platform/program_exec.h"
#include "platform/worker_threads.h"
#include "tray/program_run.h"
#include "tray/tray_context.h"

namespace tq::tray {
namespace {

std::vector<uint64_t> version_pieces(std::string_view text) {
  std::vector<uint64_t> pieces;
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    const std::string_view piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    uint64_t value = 0;
    bool number = !piece.empty();
    for (char c : piece) {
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
  for (size_t i = 0; i < std::max(offered.size(), running.size()); ++i) {
    const uint64_t a = i < offered.size() ? offered[i] : 0;
    const uint64_t b = i < running.size() ? running[i] : 0;
    if (a != b) return a > b;
  }
  return false;
}

std::optional<UpdateInfo> read_update_manifest(std::string_view text) {
  if (!base::is_valid_utf8(text)) return std::nullopt;
  const nlohmann::json manifest = nlohmann::json::parse(text, nullptr, false);
  if (!manifest.is_object()) return std::nullopt;
  const auto version = manifest.find("version");
  const auto url = manifest.find("url");
  if (version == manifest.end() || url == manifest.end() || !version->is_string() || !url->is_string()) {
    return std::nullopt;
  }
  const std::string v = version->get<std::string>();
  for (char c : v) {
    if (!(c >= '0' && c <= '9') && c != '.' && c != 'v') return std::nullopt;
  }
  const std::string u = url->get<std::string>();
  if (!https_address(u)) return std::nullopt;
  if (!update_available(v)) return std::nullopt;
  return UpdateInfo{v, u};
}

std::optional<UpdateInfo> fetch_update_manifest() {
  const char* address = std::getenv("TAVELQUORN_UPDATE_MANIFEST_URL");
  if (!address || !base::is_valid_utf8(address) || !https_address(address)) return std::nullopt;
  const char* path = std::getenv("PATH");
  const std::optional<std::filesystem::path> curl = platform::find_in_search_path("curl", path ? path : "");
  if (!curl) return std::nullopt;
  const ProgramOutcome run =
      run_to_end(*curl, {"--fail", "--silent", "--show-error", "--location", "--proto", "=https", "--proto-redir",
                         "=https", "--max-redirs", "3", "--max-filesize", "65536", "--max-time", "10", address});
  if (!run.ok()) return std::nullopt;
  return read_update_manifest(run.out);
}

void run_update_thread(SenderHandle sender, std::stop_token stop) {
  do {
    if (auto update = fetch_update_manifest()) {
      if (!sender->post(UpdateFound{*update})) return;
    }
  } while (!platform::sleep_unless_stopped(stop, std::chrono::hours(24)));
}

}  // namespace tq::tray
