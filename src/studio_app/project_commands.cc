/*
 * Carries out the page's commands on local project folders, each call starting afresh from its
 * JSON args and the disk, with no state held between calls here. A slug from the page goes through
 * `project_folder` before files are touched, and its refusal ends the command. The project record,
 * not the folder alone, decides what counts as a project. Listing and copying finish pending
 * renames before they read the files. Results go back as JSON data, and failures as text.
 */
#include "studio_app/project_commands.h"

#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "base/atomic_file.h"
#include "base/text.h"
#include "platform/user_folders.h"
#include "studio/project_listing.h"
#include "studio/project_meta.h"
#include "studio/project_names.h"
#include "studio/project_paths.h"
#include "studio/trash_marks.h"
#include "studio_app/page_messages.h"

namespace tq::studio_app {
namespace {

constexpr size_t kNameChars = 60;

// The first `count` characters (Unicode scalar values) of the text.
std::string first_characters(std::string_view text, size_t count) {
  // Moves by the length each lead byte announces, so the cut falls between characters: with a
  // count of 1, "éa" moves 2 bytes and keeps "é". A character broken off at the end can carry `i`
  // past the text, hence the `min` below.
  size_t i = 0;
  for (size_t n = 0; i < text.size() && n < count; ++n) {
    i += base::utf8_lead_length(static_cast<unsigned char>(text[i]));
  }
  return std::string(text.substr(0, std::min(i, text.size())));
}

// Does not follow links, so a link whose target is gone still counts as taken. So does a name
// whose status can't be read, which errs towards choosing another name.
bool name_taken(const std::filesystem::path& root, const std::string& name) {
  std::error_code ec;
  return std::filesystem::symlink_status(root / name, ec).type() != std::filesystem::file_type::not_found;
}

std::filesystem::path transcript_file(const std::filesystem::path& project) {
  return project / ".tavelquorn" / "transcript.json";
}

}  // namespace

Outcome project_create_command(Studio& studio, const Json& args) {
  const std::string trimmed(base::trim_unicode_space(studio::text_argument(args, "name")));
  if (trimmed.empty()) return make_err(std::string("Give it a name."));
  const std::string name = first_characters(trimmed, kNameChars);
  const std::string base_slug = studio::slugify_name(name);
  std::string slug;
  // Tries the plain slug, then -2 up to -98: with "cafe" and "cafe-2" present the result is
  // "cafe-3". If all 98 are taken, `slug` stays empty and the user is asked for another name.
  for (int n = 1; n <= 98 && slug.empty(); ++n) {
    const std::string candidate = n == 1 ? base_slug : base_slug + "-" + std::to_string(n);
    if (!name_taken(studio.sites_root(), candidate)) slug = candidate;
  }
  if (slug.empty()) return make_err(std::string("Pick a different name for this site."));
  TQ_ASSIGN_OR_RETURN(const std::filesystem::path folder, project_folder(studio, slug));
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return make_err(ec.message());
  studio::Meta meta;
  meta.name = name;
  meta.slug = slug;
  meta.id = studio::new_project_id();
  meta.kind = studio::normalize_project_kind(studio::text_argument(args, "kind"));
  TQ_TRY(studio::write_project_meta(folder, meta));
  Json data = Json::object();
  data["slug"] = slug;
  data["name"] = name;
  data["kind"] = meta.kind;
  data["dir"] = folder.string();
  return data;
}

Outcome projects_list_command(Studio& studio, const Json&) {
  std::vector<studio::Meta> found;
  std::error_code ec;
  // Uses the error-code forms, so a missing or unreadable sites root gives an empty list instead
  // of an exception, and an error midway keeps what was found so far.
  for (std::filesystem::directory_iterator it(studio.sites_root(), ec), end; !ec && it != end; it.increment(ec)) {
    const auto meta = studio::read_project_meta(it->path());
    // The folder must bear the slug in its record. A hand-made copy named "cafe copy" still says
    // "cafe" inside, and without this test the project would be listed twice.
    if (!meta || it->path().filename().string() != meta->slug) continue;
    if (studio::read_trash_marks(it->path()).trashed > 0) continue;
    found.push_back(*meta);
  }
  // A directory is read in no fixed order; sorting keeps the page's list steady between calls.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.slug < b.slug; });
  Json projects = Json::array();
  for (const studio::Meta& meta : found) {
    Json entry = Json::object();
    entry["slug"] = meta.slug;
    entry["name"] = meta.name;
    entry["kind"] = studio::normalize_project_kind(meta.kind);
    entry["version"] = meta.synced_version;
    entry["publishedVersion"] = meta.published_version ? Json(*meta.published_version) : Json(nullptr);
    projects.push_back(std::move(entry));
  }
  Json data = Json::object();
  data["projects"] = std::move(projects);
  return data;
}

Outcome files_tree_command(Studio& studio, const Json& args) {
  const std::string slug = studio::text_argument(args, "slug");
  TQ_ASSIGN_OR_RETURN(const std::filesystem::path folder, project_folder(studio, slug));
  studio.finish_pending_renames(slug);
  Json data = Json::object();
  data["files"] = studio::list_project_files_or_empty(folder);
  return data;
}

Outcome reveal_project_folder(Studio& studio, const Json& args) {
  const std::string slug = studio::text_argument(args, "slug");
  // An empty slug means the sites root itself. The folder is created if absent, so there is
  // something to show.
  std::filesystem::path folder = studio.sites_root();
  if (!slug.empty()) {
    TQ_ASSIGN_OR_RETURN(folder, project_folder(studio, slug));
  }
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return make_err(ec.message());
  studio.env().show_folder(folder);
  return Json(true);
}

Outcome download_project_copy(Studio& studio, const Json& args) {
  const std::string slug = studio::text_argument(args, "slug");
  TQ_ASSIGN_OR_RETURN(const std::filesystem::path folder, project_folder(studio, slug));
  studio.finish_pending_renames(slug);
  const std::vector<std::string> listed = studio::list_project_files_or_empty(folder);
  // The map is filled before the second loop begins, so each path is tested against the complete
  // list, wherever its original stands in it.
  std::map<std::string, std::string> by_path;
  for (const std::string& path : listed) by_path[path] = path;
  std::vector<std::string> files;
  for (const std::string& path : listed) {
    if (!studio::is_conflict_copy_of(path, by_path)) files.push_back(path);
  }
  if (files.empty()) return make_err(std::string("Nothing has been made yet, so there is nothing to download."));
  const auto home = platform::home_dir();
  if (!home) return make_err(std::string("Can't find your Downloads folder."));
  const std::filesystem::path downloads = *home / "Downloads";
  std::error_code ec;
  std::filesystem::create_directories(downloads, ec);
  if (ec) return make_err(ec.message());
  std::string file_name = slug + ".zip";
  // The first copy is "cafe.zip", the next "cafe-2.zip"; an earlier download is not replaced.
  for (int n = 2; name_taken(downloads, file_name); ++n) file_name = slug + "-" + std::to_string(n) + ".zip";
  const std::filesystem::path target = downloads / file_name;
  int zip_error = 0;
  // ZIP_EXCL makes the open fail if the file has appeared since the name was tested. libzip writes
  // the archive at `zip_close`, so the early exits below can discard it without leaving a
  // half-made ZIP.
  zip_t* archive = zip_open(target.c_str(), ZIP_CREATE | ZIP_EXCL, &zip_error);
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, zip_error);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return make_err(std::move(text));
  }
  for (const std::string& path : files) {
    auto bytes = base::read_file(folder / path);
    if (!bytes.ok()) {
      zip_discard(archive);
      return make_err(bytes.error().message());
    }
    // libzip reads the data only at `zip_close`, after `bytes` is gone, so it needs a copy of its
    // own, from `malloc` because it releases it with `free`. At least 1 byte is asked for, since
    // `malloc(0)` may return null and an empty file would then look like a lack of memory.
    void* copy = std::malloc(std::max<size_t>(bytes->size(), 1));
    if (!copy) {
      zip_discard(archive);
      return make_err(std::string("out of memory"));
    }
    std::copy(bytes->begin(), bytes->end(), static_cast<char*>(copy));
    zip_source_t* source = zip_source_buffer(archive, copy, bytes->size(), 1);
    if (!source || zip_file_add(archive, path.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
      // The archive owns the source only once the add has succeeded; until then it must be freed
      // here. The error text is copied before the discard, which frees the archive that holds it.
      if (source) zip_source_free(source);
      std::string text = zip_strerror(archive);
      zip_discard(archive);
      return make_err(std::move(text));
    }
    const zip_int64_t index = zip_name_locate(archive, path.c_str(), ZIP_FL_ENC_UTF_8);
    // The result is ignored because compression affects only the size; the entry is already added.
    if (index >= 0) (void)zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
  }
  // A failed close leaves the archive open, so its message can still be read and it must then be
  // discarded.
  if (zip_close(archive) < 0) {
    std::string text = zip_strerror(archive);
    zip_discard(archive);
    return make_err(std::move(text));
  }
  studio.env().show_folder(downloads);
  Json data = Json::object();
  data["path"] = target.string();
  return data;
}

Outcome load_transcript(Studio& studio, const Json& args) {
  const std::string slug = studio::text_argument(args, "slug");
  TQ_ASSIGN_OR_RETURN(const std::filesystem::path folder, project_folder(studio, slug));
  Json data = Json::object();
  data["messages"] = Json::array();
  auto bytes = base::read_file(transcript_file(folder));
  if (bytes.ok()) {
    // Parses without exceptions. A missing file, broken JSON or a value that is not an array all
    // leave the empty list set above, so the page can open a project with no saved conversation.
    Json parsed = Json::parse(*bytes, nullptr, false);
    if (parsed.is_array()) data["messages"] = std::move(parsed);
  }
  return data;
}

Outcome save_transcript(Studio& studio, const Json& args) {
  const std::string slug = studio::text_argument(args, "slug");
  TQ_ASSIGN_OR_RETURN(const std::filesystem::path folder, project_folder(studio, slug));
  const auto messages = args.is_object() ? args.find("messages") : args.end();
  if (!args.is_object() || messages == args.end() || !messages->is_array()) {
    return make_err(std::string("The conversation was not saved: it arrived without its messages."));
  }
  Json kept = Json::array();
  for (const Json& element : *messages) {
    if (!element.is_object()) continue;
    const std::string role = studio::text_argument(element, "role");
    const std::string content = studio::text_argument(element, "content");
    // Entries of other roles or without text are dropped silently; they do not make the save fail.
    if ((role != "user" && role != "assistant") || content.empty()) continue;
    Json message = Json::object();
    message["role"] = role;
    message["content"] = first_characters(content, kTranscriptContentChars);
    message["quiet"] = studio::flag_argument(element, "quiet");
    kept.push_back(std::move(message));
  }
  // Keeps the newest messages: of 250 that passed the filter, the first 50 go. Counting after the
  // filter keeps dropped entries from using up places.
  if (kept.size() > kTranscriptMessages) kept.erase(kept.begin(), kept.end() - kTranscriptMessages);
  const std::filesystem::path state_folder = folder / ".tavelquorn";
  std::error_code ec;
  // A link in place of the state folder is refused, as it could lead the write outside the
  // project. A missing folder gets the same `false`, which is an answer and not an error, and the
  // folder is not created here.
  if (std::filesystem::symlink_status(state_folder, ec).type() != std::filesystem::file_type::directory) {
    return Json(false);
  }
  base::AtomicWriteOptions options;
  auto written = base::write_file_atomic(transcript_file(folder), page_json_text(kept), options);
  if (!written.ok()) return make_err(written.error().message());
  return Json(true);
}

}  // namespace tq::studio_app
