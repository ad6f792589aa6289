// Writing the files of a site version into a project: local edits since the
// last written version set aside in `.tavelquorn/history/local-<seconds>`,
// the previous version's files copied into `.tavelquorn/history/v<N>` (at
// most 20 history folders kept), the new files written, the files that left
// the site deleted, and the project record brought up to date. Every read,
// write and deletion goes through folder descriptors reached from the
// project folder without following a link, so an old `files` entry can never
// reach outside the project. Touches the project folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "studio/project_meta.h"

namespace tq::studio {

inline constexpr size_t kMaxSiteFiles = 2000;
inline constexpr size_t kMaxSiteFileBytes = 5242880;
inline constexpr size_t kMaxHistoryFolders = 20;

struct SiteFile {
  std::string path;  // relative, '/'-separated, may start with one '/'
  std::vector<uint8_t> content;
};

struct SiteWriteReport {
  std::vector<std::string> written;
  std::vector<std::string> set_aside;
  std::vector<std::string> skipped;
};

// FNV-1a 64 of the bytes as 16 lower-case hexadecimal digits.
std::string content_fingerprint(const std::vector<uint8_t>& content);

// The fingerprints `write_site_files` records, of the files at `paths` as
// they are in the project now: what a restored copy takes as the site's
// content, so that an edit made after it is set aside at the next pull.
// A path that is unsafe or cannot be read is left out.
std::map<std::string, std::string> site_file_fingerprints(const std::filesystem::path& project,
                                                          const std::vector<std::string>& paths);

// `now` stamps the local-<seconds> folder.
Result<SiteWriteReport, std::string> write_site_files(const std::filesystem::path& project, Meta record,
                                                      uint64_t synced_version,
                                                      std::optional<uint64_t> published_version,
                                                      const std::vector<SiteFile>& files,
                                                      const std::vector<std::string>& kept_paths, int64_t now);

Status<std::string> archive_version_files(const std::filesystem::path& project, uint64_t version);

}  // namespace tq::studio
