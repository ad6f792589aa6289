/*
 * Converts the project record between `Meta` and JSON, and reads or replaces it inside the
 * project's own studio folder. Reading and writing both open the project folder and then the
 * studio folder by descriptor; only writing creates them. `project_meta_json` and `meta_record`
 * describe the same keys from two sides and must change together. Writers share one process-wide
 * mutex, which readers do not take.
 */
#include "studio/project_meta.h"

#include <cerrno>
#include <mutex>

#include "platform/pinned_folder.h"
#include "records/json/json_read.h"
#include "records/json/json_writer.h"
#include "studio/project_files.h"
#include "studio/project_paths.h"

namespace tq::studio {

// Built once, on the first call, and shared from then on; C++ makes that first construction of a
// local static thread-safe.
const records::json::RecordDesc<Meta>& meta_record() {
  namespace json = records::json;
  static const auto desc = json::record<Meta>("Meta", {
                                                          json::required<&Meta::name>("name"),
                                                          json::required<&Meta::slug>("slug"),
                                                          json::defaulted<&Meta::id>("id"),
                                                          json::defaulted<&Meta::kind>("kind"),
                                                          json::defaulted<&Meta::synced_version>("synced_version"),
                                                          json::optional<&Meta::published_version>("published_version"),
                                                          json::defaulted<&Meta::files>("files"),
                                                          json::defaulted<&Meta::base>("base"),
                                                      });
  return desc;
}

}  // namespace tq::studio

namespace tq::records::json {
// The specialisation must be declared in this namespace and before `parse_project_meta_json` first
// uses `read_json<Meta>`, hence the break in the `studio` namespace.
template <>
struct JsonRead<studio::Meta> : RecordRead<studio::Meta, studio::meta_record> {};
}  // namespace tq::records::json

namespace tq::studio {
namespace {

constexpr std::string_view kStudioFolder = ".tavelquorn";
constexpr std::string_view kMetaFile = "project.json";
// 64 << 20 is 67,108,864 bytes, the limit passed when reading the record.
constexpr size_t kMetaReadCap = 64 << 20;

// One writer of project.json at a time in this process: reading the stored
// id and replacing the file are one step for every thread.
std::mutex& project_record_lock() {
  static std::mutex lock;
  return lock;
}

// Takes no lock itself, which lets `write_project_meta` call it while holding the mutex. A failed
// read and unparsable text both come back as none.
std::optional<Meta> read_meta_in(const platform::PinnedFolder& studio) {
  const auto bytes = studio.read_file(kMetaFile, kMetaReadCap);
  if (!bytes.ok()) return std::nullopt;
  return parse_project_meta_json(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

}  // namespace

// Files keep the order of the vector and `base` follows the sorted map, so equal records give
// identical text.
std::string project_meta_json(const Meta& meta) {
  records::json::JsonWriter out(records::json::JsonWriter::Style::kPretty);
  out.begin_object();
  out.key("name").string(meta.name);
  out.key("slug").string(meta.slug);
  out.key("id").string(meta.id);
  out.key("kind").string(meta.kind);
  out.key("synced_version").unsigned_integer(meta.synced_version);
  out.key("published_version");
  if (meta.published_version) {
    out.unsigned_integer(*meta.published_version);
  } else {
    out.null();
  }
  out.key("files").begin_array();
  for (const auto& file : meta.files) out.string(file);
  out.end_array();
  out.key("base").begin_object();
  for (const auto& [path, fingerprint] : meta.base) out.key(path).string(fingerprint);
  out.end_object();
  out.end_object();
  return out.take();
}

std::optional<Meta> parse_project_meta_json(std::string_view text) {
  auto meta = records::json::read_json<Meta>(text);
  if (!meta.ok()) return std::nullopt;
  return std::move(meta).value();
}

std::optional<Meta> read_project_meta(const std::filesystem::path& project) {
  auto folder = platform::PinnedFolder::open(project, false);
  if (!folder.ok()) return std::nullopt;
  auto studio = folder->child(kStudioFolder, false);
  if (!studio.ok()) return std::nullopt;
  return read_meta_in(*studio);
}

Status<std::string> write_project_meta(const std::filesystem::path& project, const Meta& meta) {
  // Held from before the stored id is read until the file is replaced. Otherwise one thread could
  // find no id, a second could save a new one, and the first would then overwrite it with an empty
  // id.
  std::lock_guard<std::mutex> hold(project_record_lock());
  auto folder = platform::PinnedFolder::open(project, true);
  if (!folder.ok()) {
    if (folder.error().code == ELOOP) return make_err(std::string("the site folder is a link; not writing into it"));
    return make_err("cannot create the site folder: " + folder.error().message);
  }
  auto studio = folder->child(kStudioFolder, true);
  if (!studio.ok()) {
    if (studio.error().code == ELOOP) return make_err(std::string(".tavelquorn is a link; not writing into it"));
    return make_err("cannot create the .tavelquorn folder: " + studio.error().message);
  }
  // Works on a copy because the caller's `meta` is const, so an id taken from disk does not show
  // up in the caller's record. With "ab12" stored and an empty id passed in, "ab12" is written
  // again; if neither has one, the id stays empty.
  Meta written = meta;
  if (written.id.empty()) {
    if (const auto stored = read_meta_in(*studio)) written.id = stored->id;
  }
  const std::string text = project_meta_json(written);
  // The temporary name is made in the same folder, so the replacement never has to cross file
  // systems.
  const auto replaced = studio->replace_file(kMetaFile, temp_name_beside(kMetaFile),
                                             std::vector<uint8_t>(text.begin(), text.end()));
  if (!replaced.ok()) return make_err("cannot save the project record: " + replaced.error().message);
  return {};
}

Result<std::string, std::string> project_id_or_new(const std::filesystem::path& project) {
  auto meta = read_project_meta(project);
  if (!meta) return make_err(std::string("this folder is not a Studio project"));
  if (!meta->id.empty()) return meta->id;
  meta->id = new_project_id();
  // The mutex must not be held at this point, as `write_project_meta` takes it. If saving fails,
  // the error is returned and the new id is not handed out.
  if (auto written = write_project_meta(project, *meta); !written.ok()) return make_err(written.error());
  return meta->id;
}

}  // namespace tq::studio
