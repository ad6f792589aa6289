/*
 * Brings a hosted site into its local folder in two stages: the service's answer carries the text
 * files, and files it only names are taken from an export archive if the disk lacks them. Failure
 * in the first stage fails the pull; failure in the second is reported beside a successful result.
 * `announce_pulled_site` wraps this for a background pull: it stops the backup, takes the project
 * claim, pulls, tidies up the project that the new one replaces and tells the page by an event.
 */
#include "studio_app/site_pull.h"

#include <zip.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "studio/project_listing.h"
#include "studio/project_files.h"
#include "studio/project_meta.h"
#include "studio/project_names.h"
#include "studio/project_paths.h"
#include "studio/site_versions.h"
#include "studio_app/site_service.h"
#include "zip_archive/zip_archive.h"

namespace tq::studio_app {
namespace {

constexpr int kClaimTries = 100;

// A file the service names without sending its content. `service_path` is the service's spelling,
// used to find the archive entry; `cleaned` is the checked relative path, used on disk and in the
// record.
struct OtherFile {
  std::string service_path;
  std::string cleaned;
};

// Removes one slash at most: "/img/a.png" becomes "img/a.png", while "//a" keeps its second slash.
std::string_view without_one_slash(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path;
}

std::string text_member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The first missing file the archive entry stands for: its path is the
// entry's name, or the end of the name after a "/".
const OtherFile* match_entry(const std::vector<OtherFile>& missing, std::string_view name) {
  for (const OtherFile& file : missing) {
    const std::string_view wanted = without_one_slash(file.service_path);
    if (wanted.empty()) continue;
    if (name == wanted) return &file;
    // The character before the match must be a slash, so "img/a.png" is found in "cafe/img/a.png"
    // but not in "bigimg/a.png". This allows for an archive that puts everything under a top
    // folder.
    if (name.size() > wanted.size() && name.ends_with(wanted) && name[name.size() - wanted.size() - 1] == '/') {
      return &file;
    }
  }
  return nullptr;
}

// `error` is set only when the archive can't be opened. An entry that can't be read or written is
// skipped and merely missing from the count.
struct PictureRun {
  size_t pictures = 0;
  std::optional<std::string> error;
};

// The export archive opened from memory; every written picture's path is
// added to the record's files.
PictureRun write_pictures(const std::filesystem::path& folder, const std::string& archive_bytes,
                          const std::vector<OtherFile>& missing, studio::Meta& meta) {
  PictureRun run;
  auto opened = zip_archive::open_zip_bytes(archive_bytes);
  if (!opened.ok()) {
    run.error = "couldn't read the download: " + opened.error();
    return run;
  }
  // Borrowed from `opened`, which must stay alive for as long as the entries are read.
  zip_t* archive = opened->get();
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    if (!raw) continue;
    std::string name(raw);
    if (name.empty() || name.back() == '/' || name.back() == '\\') continue;
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    // For entries made on Unix the upper 16 bits of the attributes are the file mode, and the mask
    // leaves its type. Such an entry holds a link target, not a picture.
    if (zip_file_get_external_attributes(archive, static_cast<zip_uint64_t>(i), 0, &system, &attributes) == 0 &&
        system == ZIP_OPSYS_UNIX && ((attributes >> 16) & 0170000) == 0120000) {
      continue;  // a symbolic link
    }
    // Comes before the match, which knows forward slashes only: "img\a.png" has to become
    // "img/a.png" to be found.
    std::replace(name.begin(), name.end(), '\\', '/');
    const OtherFile* file = match_entry(missing, name);
    if (!file) continue;
    auto read = zip_archive::read_zip_entry_capped(archive, static_cast<uint64_t>(i), kPictureCap);
    if (!read.ok() || read->size() > kPictureCap) continue;
    const std::vector<uint8_t> bytes(read->begin(), read->end());
    // The file goes to the path cleaned from the service's list, not to the name in the archive,
    // so an entry name can't choose where it lands.
    if (!studio::write_file_atomic(folder, file->cleaned, bytes, kPictureCap).ok()) continue;
    ++run.pictures;
    // The record may list the path already, from an earlier pull for example; it must not appear
    // twice.
    if (std::find(meta.files.begin(), meta.files.end(), file->cleaned) == meta.files.end()) {
      meta.files.push_back(file->cleaned);
    }
  }
  return run;
}

}  // namespace

// Takes no claim on the project itself; `announce_pulled_site` holds one around its call.
Outcome pull_site_files(Studio& studio, const live::LiveConfig& config, std::string_view slug,
                        std::string_view name) {
  TQ_TRY(check_site_slug(slug));
  const std::filesystem::path folder = studio.sites_root() / std::string(slug);
  auto answer = site_request(studio, config, "POST", "/v1/projects/" + std::string(slug) + "/files", Json::object());
  if (!answer.ok()) return make_err(answer.error().text());
  const Json& files_answer = *answer;
  auto version = files_answer.is_object() ? files_answer.find("version") : files_answer.end();
  // The version must be a whole number of 0 or more: -1, 2.5 or "3" ends the pull before a file is
  // touched.
  if (!files_answer.is_object() || version == files_answer.end() || !version->is_number_unsigned()) {
    return make_err(std::string("the service's answer had no version"));
  }
  std::optional<uint64_t> published;
  if (auto p = files_answer.find("published_version"); p != files_answer.end() && p->is_number_unsigned()) {
    published = p->get<uint64_t>();
  }
  std::vector<studio::SiteFile> files;
  if (auto list = files_answer.find("files"); list != files_answer.end() && list->is_array()) {
    for (const Json& element : *list) {
      if (!element.is_object()) continue;
      const std::string content = text_member(element, "content");
      files.push_back(studio::SiteFile{text_member(element, "path"), std::vector<uint8_t>(content.begin(), content.end())});
    }
  }
  std::vector<std::pair<std::string, uint64_t>> others;
  if (auto list = files_answer.find("other_files"); list != files_answer.end() && list->is_array()) {
    for (const Json& element : *list) {
      if (!element.is_object()) continue;
      auto path = element.find("path");
      if (path == element.end() || !path->is_string()) continue;
      auto size = element.find("size");
      // A missing size counts as 0, so a local file with content will not match it and is fetched
      // again.
      others.emplace_back(path->get<std::string>(),
                          size != element.end() && size->is_number_unsigned() ? size->get<uint64_t>() : 0);
    }
  }
  studio::Meta meta;
  if (auto existing = studio::read_project_meta(folder)) {
    meta = *existing;
  } else {
    meta.name = name.empty() ? std::string(slug) : std::string(name);
    meta.slug = std::string(slug);
  }
  std::vector<std::string> kept;
  for (const auto& other : others) kept.push_back(other.first);
  TQ_ASSIGN_OR_RETURN(const studio::SiteWriteReport report,
                      studio::write_site_files(folder, meta, version->get<uint64_t>(), published, files, kept,
                                               studio.unix_now()));
  // Read again because the write above can have changed the record on disk. The picture paths are
  // added to this copy and saved later, and an older copy would bring old values back.
  meta = studio::read_project_meta(folder).value_or(meta);

  std::vector<OtherFile> missing;
  for (const auto& [path, size] : others) {
    // A path that can't be made a proper relative one is left out of the fetch, though the
    // "others" count below still includes it.
    auto cleaned = studio::clean_relative_path(without_one_slash(path));
    if (!cleaned.ok()) continue;
    const std::string relative = studio::join_components(*cleaned);
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(folder / relative, ec);
    // A regular file of the stated size is taken as present; the content is not compared. A listed
    // 2048-byte picture is fetched again if the local one has 2047 bytes, or if a link stands in
    // its place.
    if (!ec && std::filesystem::is_regular_file(status) && std::filesystem::file_size(folder / relative, ec) == size &&
        !ec) {
      continue;
    }
    missing.push_back(OtherFile{path, relative});
  }
  size_t pictures = 0;
  std::optional<std::string> pictures_error;
  // The export is asked for only when something is missing. From here on, errors go into
  // `pictures_error`, because the site's text files are already written.
  if (!missing.empty()) {
    auto exported = site_request(studio, config, "POST", "/v1/projects/" + std::string(slug) + "/export",
                                 Json::object());
    if (!exported.ok()) {
      pictures_error = exported.error().text();
    } else if (!exported->is_object() || !exported->contains("url") || !(*exported)["url"].is_string()) {
      pictures_error = "the service gave no download link";
    } else {
      auto download = site_client(studio).http_get(config, (*exported)["url"].get<std::string>(), kExportDownloadCap);
      if (!download.ok()) {
        pictures_error = download.error().text();
      } else {
        PictureRun run = write_pictures(folder, *download, missing, meta);
        pictures_error = run.error;
        if (!run.error) {
          std::sort(meta.files.begin(), meta.files.end());
          if (auto written = studio::write_project_meta(folder, meta); !written.ok()) {
            pictures_error = written.error();
          } else {
            // Set only after the record is saved, so the page hears of 0 pictures, with an error,
            // when the record doesn't list them.
            pictures = run.pictures;
          }
        }
      }
    }
  }
  Json data = Json::object();
  data["slug"] = std::string(slug);
  data["name"] = meta.name;
  data["dir"] = folder.string();
  data["version"] = version->get<uint64_t>();
  data["publishedVersion"] = published ? Json(*published) : Json(nullptr);
  data["written"] = report.written.size();
  data["others"] = others.size();
  data["pictures"] = pictures;
  data["picturesError"] = pictures_error ? Json(*pictures_error) : Json(nullptr);
  data["setAside"] = report.set_aside;
  data["skipped"] = report.skipped;
  return data;
}

void announce_pulled_site(Studio& studio, const live::LiveConfig& config, std::string_view slug,
                          std::string_view name, const std::optional<std::string>& earlier_slug) {
  const auto failed = [&](const std::string& message) {
    Json event = Json::object();
    event["kind"] = "pullfailed";
    event["slug"] = std::string(slug);
    event["message"] = message;
    studio.emit(event);
  };
  // The lambda gives the early-return macros an `Outcome` to return, so each refusal, whether of
  // slug, claim or pull, reaches the single `pullfailed` event below.
  Outcome pulled = [&]() -> Outcome {
    TQ_TRY(check_site_slug(slug));
    studio.cancel_backup_and_wait(slug);
    TQ_ASSIGN_OR_RETURN(const ProjectClaim claim, studio.claim_project_waiting("dir:" + std::string(slug), kClaimTries));
    return pull_site_files(studio, config, slug, name);
  }();
  if (!pulled.ok()) return failed(pulled.error());
  Json event = std::move(pulled).value();
  event["kind"] = "pulled";
  std::string remembered_kind;
  // The kind is read first because the discard may remove the earlier folder and its record. The
  // slug is checked before it joins a path, and "replaces" is sent only if the discard took place.
  if (earlier_slug && *earlier_slug != slug) {
    if (studio::is_valid_slug(*earlier_slug)) {
      if (auto earlier = studio::read_project_meta(studio.sites_root() / *earlier_slug); earlier && !earlier->kind.empty()) {
        remembered_kind = earlier->kind;
      }
    }
    if (studio::discard_empty_new_project(studio.sites_root(), *earlier_slug)) event["replaces"] = *earlier_slug;
  }
  const std::filesystem::path folder = studio.sites_root() / std::string(slug);
  if (auto meta = studio::read_project_meta(folder)) {
    // The earlier kind only fills a gap; a kind already in the record stays. If the record can't
    // be read, the event goes out without "projectKind".
    if (meta->kind.empty() && !remembered_kind.empty()) {
      meta->kind = remembered_kind;
      (void)studio::write_project_meta(folder, *meta);
    }
    event["projectKind"] = studio::normalize_project_kind(meta->kind);
  }
  studio.emit(event);
}

}  // namespace tq::studio_app
