#include "studio/trash_marks.h"

#include <nlohmann/json.hpp>

#include "records/json/json_writer.h"
#include "studio/studio_folder.h"

namespace tq::studio {
namespace {

constexpr std::string_view kTrashFile = "trash.json";
// A fixed temporary name: a crash leaves at most one stray file, which the
// next write clears before it creates its own.
constexpr std::string_view kTrashTemp = "trash.json.tqtmp";
constexpr size_t kTrashReadCap = 64 << 10;

int64_t mark_value(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end()) return 0;
  // Non-negative integers are held as unsigned: only those within the
  // signed range count.
  if (found->is_number_unsigned()) {
    const uint64_t value = found->get<uint64_t>();
    return value <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(value) : 0;
  }
  if (found->is_number_integer()) return found->get<int64_t>();
  return 0;
}

}  // namespace

std::string trash_marks_json(const TrashMarks& marks) {
  records::json::JsonWriter out(records::json::JsonWriter::Style::kCompact);
  out.begin_object();
  out.key("trashed").signed_integer(marks.trashed);
  out.key("changed").signed_integer(marks.changed);
  out.end_object();
  return out.take();
}

TrashMarks parse_trash_marks_json(std::string_view text) {
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return {};
  return TrashMarks{mark_value(parsed, "trashed"), mark_value(parsed, "changed")};
}

TrashMarks read_trash_marks(const std::filesystem::path& project) {
  const auto studio = open_studio_folder(project);
  if (!studio.ok()) return {};
  const auto bytes = studio->read_file(kTrashFile, kTrashReadCap);
  if (!bytes.ok()) return {};
  return parse_trash_marks_json(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

Status<std::string> write_trash_marks(const std::filesystem::path& project, const TrashMarks& marks) {
  auto studio = make_studio_folder(project, kLinkedStudio);
  if (!studio.ok()) return make_err(std::move(studio).error());
  (void)studio->remove_file(kTrashTemp);  // a stray from a crash, if any
  const std::string text = trash_marks_json(marks);
  const auto replaced = studio->replace_file(kTrashFile, kTrashTemp, std::vector<uint8_t>(text.begin(), text.end()));
  if (!replaced.ok()) return make_err("cannot save the trash marks: " + replaced.error().message);
  return {};
}

}  // namespace tq::studio
