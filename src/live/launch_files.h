// Gathering the files of a site launch: a folder on this computer walked
// with fixed skip rules, or the files a tool call passed inline, both under
// a byte limit the caller chooses (the launch tool passes 25 MiB); and the
// tags of the memory that records a launched project. Reads the folder it
// is given and nothing else: never follows a link inside it, reads regular
// files only, checks each file's size before reading it and never reads
// past the limit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "live/live_error.h"
#include "catalogue/live_records.h"

namespace tq::live {

inline constexpr uint64_t kLaunchFileCountLimit = 20000;

// One file of a launch as sent.
struct UploadFile {
  std::string path;      // inside the site, "/"-separated
  std::string content;   // the file when it is UTF-8, else its base64 form
  std::string encoding;  // "utf8" or "base64"
  bool operator==(const UploadFile&) const = default;
};

struct CollectedFiles {
  std::vector<UploadFile> files;      // a folder's sorted by path; inline ones as given
  std::vector<std::string> skipped;   // folder entries left out, in walk order
  uint64_t total_bytes = 0;           // bytes counted against the limit
};

// Walks `folder` depth first (entries in byte order of their names). Left
// out and listed in `skipped`: links, names beginning with "." other than
// ".well-known", folders named node_modules, __pycache__, venv or target,
// and anything that is neither a folder nor a regular file (a FIFO or a
// device would block or never end). Refuses a missing folder, a walk of
// more than 20,000 files, more than `limit` bytes, and a folder without
// "index.html" at its top level.
Result<CollectedFiles, LiveError> collect_launch_folder(const std::filesystem::path& folder, uint64_t limit);

// The files of a tool call: encoding exactly "utf8" (or none) or "base64".
// A path the walk above would leave out (a hidden name or one of its
// folders, ".pgpass", ".docker/config.json", "node_modules/x.js") is left
// out and listed in `skipped`. Text is passed on as given; base64 that a
// lenient decoder reads (base::decode_lenient_base64) is passed on as the
// padded base64 of the same bytes, so every decoder reads the bytes
// judged, and counts 3 bytes per 4 characters of that form. Refuses an
// empty list, another encoding, base64 that does not decode ("<path>:
// content isn't valid base64") and more than `limit`.
Result<CollectedFiles, LiveError> collect_launch_files(const std::vector<catalogue::LaunchFileParam>& files,
                                                       uint64_t limit);

// "tavelquorn-live" and "live-project:<name>".
std::vector<std::string> live_project_tags(std::string_view name);

}  // namespace tq::live
