// The answers of the studio's two custom protocols: `tqstudio` serves the
// page compiled into the program, `tqpreview` the files of one project
// folder, each project under its own origin. A preview path is
// percent-decoded, cleaned by the workspace's path rules (which refuse the
// project's own .tavelquorn folder), opened one name at a time from the
// sites folder without following a link at any step, read only when it is a
// regular file with no second (hard) link and only up to 25 MiB; every
// failure is the same 404. Reads the project folders only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tq::studio_app {

inline constexpr uint64_t kPreviewFileCap = 26214400;

struct AssetResponse {
  int status = 404;
  std::string content_type = "text/plain";
  std::string body = "not found";
  // Every answer carries "Cache-Control: no-store" and no other header.
};

// The page's own files: "/" and "/index.html", "/studio.js", "/studio.css".
AssetResponse serve_studio_asset(std::string_view uri);
// A project's file: the host names the project, the path the file.
AssetResponse serve_preview_request(const std::filesystem::path& sites_root, std::string_view uri);

struct PreviewFile {
  std::string bytes;
  std::string content_type;
};
std::optional<PreviewFile> read_preview_file(const std::filesystem::path& sites_root, std::string_view slug,
                                             std::string_view request_path);

// The host and the path (without query or fragment; empty counts as "/")
// of "<scheme>://<host><path>"; none without a host.
struct UriParts {
  std::string host;
  std::string path;
};
std::optional<UriParts> split_uri(std::string_view uri);

}  // namespace tq::studio_app
