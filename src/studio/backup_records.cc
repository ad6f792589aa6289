#include "studio/backup_records.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "records/json/json_writer.h"

namespace tq::studio {
namespace {

using nlohmann::json;
using records::json::JsonWriter;

bool read_text(const json& object, const char* name, std::string& out) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool read_unsigned(const json& value, uint64_t max, uint64_t& out) {
  if (!value.is_number_unsigned()) {
    if (!value.is_number_integer() || value.get<int64_t>() < 0) return false;
  }
  const uint64_t number = value.get<uint64_t>();
  if (number > max) return false;
  out = number;
  return true;
}

bool read_signed(const json& value, int64_t& out) {
  if (value.is_number_unsigned()) {
    const uint64_t number = value.get<uint64_t>();
    if (number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(number);
    return true;
  }
  if (!value.is_number_integer()) return false;
  out = value.get<int64_t>();
  return true;
}

// A required member: present and of the right kind.
bool required_unsigned(const json& object, const char* name, uint64_t max, uint64_t& out) {
  const auto it = object.find(name);
  return it != object.end() && read_unsigned(*it, max, out);
}

bool required_signed(const json& object, const char* name, int64_t& out) {
  const auto it = object.find(name);
  return it != object.end() && read_signed(*it, out);
}

// An optional member: missing leaves the default; present must be right.
bool optional_unsigned(const json& object, const char* name, uint64_t& out) {
  const auto it = object.find(name);
  return it == object.end() || read_unsigned(*it, std::numeric_limits<uint64_t>::max(), out);
}

bool optional_signed(const json& object, const char* name, int64_t& out) {
  const auto it = object.find(name);
  return it == object.end() || read_signed(*it, out);
}

std::optional<ManifestFile> parse_file(const json& value) {
  if (!value.is_object()) return std::nullopt;
  ManifestFile file;
  if (!read_text(value, "path", file.path)) return std::nullopt;
  if (!required_unsigned(value, "size", std::numeric_limits<uint64_t>::max(), file.size)) return std::nullopt;
  if (!read_text(value, "sha256", file.sha256)) return std::nullopt;
  if (!required_signed(value, "mtime", file.mtime)) return std::nullopt;
  const auto blocks = value.find("blocks");
  if (blocks == value.end() || !blocks->is_array()) return std::nullopt;
  for (const auto& block : *blocks) {
    if (!block.is_string()) return std::nullopt;
    file.blocks.push_back(block.get<std::string>());
  }
  return file;
}

}  // namespace

std::string manifest_json(const Manifest& manifest) {
  JsonWriter out;
  out.begin_object();
  out.key("v").unsigned_integer(manifest.v);
  out.key("project_id").string(manifest.project_id);
  out.key("snapshot").unsigned_integer(manifest.snapshot);
  out.key("name").string(manifest.name);
  out.key("slug").string(manifest.slug);
  out.key("kind").string(manifest.kind);
  out.key("created").signed_integer(manifest.created);
  out.key("device").string(manifest.device);
  out.key("files").begin_array();
  for (const auto& file : manifest.files) {
    out.begin_object();
    out.key("path").string(file.path);
    out.key("size").unsigned_integer(file.size);
    out.key("sha256").string(file.sha256);
    out.key("mtime").signed_integer(file.mtime);
    out.key("blocks").begin_array();
    for (const auto& block : file.blocks) out.string(block);
    out.end_array();
    out.end_object();
  }
  out.end_array();
  out.end_object();
  return out.take();
}

std::optional<Manifest> parse_manifest_json(std::string_view text) {
  const json value = json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  Manifest manifest;
  uint64_t version = 0;
  if (!required_unsigned(value, "v", std::numeric_limits<uint32_t>::max(), version)) return std::nullopt;
  manifest.v = static_cast<uint32_t>(version);
  if (!read_text(value, "project_id", manifest.project_id)) return std::nullopt;
  if (!required_unsigned(value, "snapshot", std::numeric_limits<uint64_t>::max(), manifest.snapshot)) {
    return std::nullopt;
  }
  if (!read_text(value, "name", manifest.name) || !read_text(value, "slug", manifest.slug) ||
      !read_text(value, "kind", manifest.kind)) {
    return std::nullopt;
  }
  if (!required_signed(value, "created", manifest.created)) return std::nullopt;
  if (!read_text(value, "device", manifest.device)) return std::nullopt;
  const auto files = value.find("files");
  if (files == value.end() || !files->is_array()) return std::nullopt;
  for (const auto& item : *files) {
    auto file = parse_file(item);
    if (!file) return std::nullopt;
    manifest.files.push_back(std::move(*file));
  }
  return manifest;
}

std::string index_entry_json(const IndexEntry& entry) {
  JsonWriter out;
  out.begin_object();
  out.key("project_id").string(entry.project_id);
  out.key("name").string(entry.name);
  out.key("slug").string(entry.slug);
  out.key("kind").string(entry.kind);
  out.key("synced_version").unsigned_integer(entry.synced_version);
  out.key("published_version");
  if (entry.published_version) {
    out.unsigned_integer(*entry.published_version);
  } else {
    out.null();
  }
  out.key("trashed").signed_integer(entry.trashed);
  out.key("trash_changed").signed_integer(entry.trash_changed);
  out.end_object();
  return out.take();
}

std::optional<IndexEntry> parse_index_entry_json(std::string_view text) {
  const json value = json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  IndexEntry entry;
  if (!read_text(value, "project_id", entry.project_id) || !read_text(value, "name", entry.name) ||
      !read_text(value, "slug", entry.slug) || !read_text(value, "kind", entry.kind)) {
    return std::nullopt;
  }
  if (!optional_unsigned(value, "synced_version", entry.synced_version)) return std::nullopt;
  const auto published = value.find("published_version");
  if (published != value.end() && !published->is_null()) {
    uint64_t version = 0;
    if (!read_unsigned(*published, std::numeric_limits<uint64_t>::max(), version)) return std::nullopt;
    entry.published_version = version;
  }
  if (!optional_signed(value, "trashed", entry.trashed) ||
      !optional_signed(value, "trash_changed", entry.trash_changed)) {
    return std::nullopt;
  }
  return entry;
}

}  // namespace tq::studio
