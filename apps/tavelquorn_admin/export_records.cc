/*
 * Turns one answer of the daemon into a record, and a record into JSON or Markdown text. Reading
 * is lenient: a member that is missing or of the wrong type becomes an empty string, an empty
 * list, false or none, and does not stop the export. The reader leaves `superseded_by` unset, so a
 * caller that knows it must fill it in before writing. Folder names are worked out from all
 * records together, because a clash shows only when the partitions are compared.
 */
#include "export_records.h"

#include <unicode/uchar.h>

#include <set>

#include "base/text.h"
#include "base/unicode_case.h"

namespace tq::admin {
namespace {

constexpr size_t kSlugCharacters = 48;

std::string text_or_empty(const Json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// A non-empty text member; none otherwise.
std::optional<std::string> present_text(const Json& object, const char* key) {
  std::string text = text_or_empty(object, key);
  if (text.empty()) return std::nullopt;
  return text;
}

// Items that are not strings are dropped, so the result can be shorter than the array.
std::vector<std::string> texts_of(const Json& object, const char* key) {
  std::vector<std::string> out;
  auto found = object.find(key);
  if (found == object.end() || !found->is_array()) return out;
  for (const Json& item : *found) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

// Only a JSON boolean counts; the string "true" or the number 1 gives false.
bool is_true(const Json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

// Non-ASCII text stays as it is, and invalid UTF-8 is replaced; with the JSON library's default
// handler such bytes would throw.
std::string json_string(const std::string& text) { return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string json_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + json_string(items[i]);
  return out + "]";
}

Json optional_json(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// The three number categories are tested besides the alphabetic property, so characters such as
// "½" count too.
bool is_letter_or_digit(char32_t c) {
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  const int8_t type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

std::vector<ExportRelation> export_relations_from_edges(const Json& edges) {
  std::vector<ExportRelation> out;
  if (!edges.is_array()) return out;
  for (const Json& edge : edges) {
    // An edge that is not an object still yields a relation, with three empty strings, so the
    // output has one entry per edge.
    const Json& e = edge.is_object() ? edge : Json::object();
    out.push_back({text_or_empty(e, "to"), text_or_empty(e, "relation_type"), text_or_empty(e, "direction")});
  }
  return out;
}

std::optional<ExportRecord> export_record_from_expand(const Json& answer, bool replaced_version) {
  if (!answer.is_object() || !is_true(answer, "found")) return std::nullopt;
  if (!replaced_version && is_true(answer, "deleted")) return std::nullopt;
  ExportRecord record;
  record.pieces = texts_of(answer, "chunk_keys");
  // A memory cut into pieces goes under its first piece's key: pieces "a" and "b" give "a",
  // whatever `key` says.
  record.key = record.pieces.empty() ? text_or_empty(answer, "key") : record.pieces.front();
  record.partition = text_or_empty(answer, "partition");
  record.partition_id = text_or_empty(answer, "partition_id");
  record.tags = texts_of(answer, "tags");
  record.created_at = text_or_empty(answer, "created_at");
  record.supersedes = texts_of(answer, "history");
  if (auto edges = answer.find("edges"); edges != answer.end()) record.relations = export_relations_from_edges(*edges);
  record.source = present_text(answer, "source").value_or("user");
  record.text = text_or_empty(answer, "text");
  record.type = present_text(answer, "object_type");
  record.deleted_at = present_text(answer, "deleted_at");
  record.source_uri = present_text(answer, "source_uri");
  // An author object without usable members still sets `author`; the JSON form then writes an
  // empty object, and the Markdown form leaves the line out.
  if (auto author = answer.find("author"); author != answer.end() && author->is_object()) {
    record.author = ExportAuthor{present_text(*author, "client"), present_text(*author, "session"),
                                 present_text(*author, "account"), present_text(*author, "device")};
  }
  record.incomplete = is_true(answer, "incomplete");
  record.truncated = is_true(answer, "truncated");
  record.pending = is_true(answer, "pending");
  return record;
}

std::vector<std::pair<std::string, std::string>> author_fields(const ExportAuthor& author) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::pair<const char*, const std::optional<std::string>*> fields[] = {
      {"client", &author.client}, {"session", &author.session}, {"account", &author.account}, {"device", &author.device}};
  for (const auto& [name, value] : fields) {
    if (*value) out.emplace_back(name, **value);
  }
  return out;
}

// Type, superseded_by, source_uri and author are written as null when absent, while deleted_at and
// pending appear only when set.
Json export_record(const ExportRecord& r) {
  Json out = Json::object();
  out["key"] = r.key;
  out["partition"] = r.partition;
  out["partition_id"] = r.partition_id;
  out["type"] = optional_json(r.type);
  out["tags"] = r.tags;
  out["created_at"] = r.created_at;
  out["supersedes"] = r.supersedes;
  out["superseded_by"] = optional_json(r.superseded_by);
  if (r.deleted_at) out["deleted_at"] = *r.deleted_at;
  Json relations = Json::array();
  for (const ExportRelation& relation : r.relations) {
    Json entry = Json::object();
    entry["to"] = relation.to;
    entry["type"] = relation.relation_type;
    entry["direction"] = relation.direction;
    relations.push_back(std::move(entry));
  }
  out["relations"] = std::move(relations);
  out["source"] = r.source;
  out["source_uri"] = optional_json(r.source_uri);
  if (r.author) {
    Json author = Json::object();
    for (const auto& [name, value] : author_fields(*r.author)) author[name] = value;
    out["author"] = std::move(author);
  } else {
    out["author"] = nullptr;
  }
  out["pieces"] = r.pieces;
  out["incomplete"] = r.incomplete;
  out["truncated"] = r.truncated;
  if (r.pending) out["pending"] = true;
  out["text"] = r.text;
  return out;
}

// The dump escapes line breaks inside the text, so a record stays on one line.
std::string export_json_line(const ExportRecord& record) {
  return export_record(record).dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Strings in the front matter are written as JSON strings, so a quote, a line break or "---"
// inside a value cannot end its line or the block. Absent optional fields are left out, not
// written as null.
std::string write_export_markdown(const ExportRecord& r) {
  std::string out = "---\n";
  const auto line = [&out](const std::string& text) { out += text + "\n"; };
  line("key: " + json_string(r.key));
  line("partition: " + json_string(r.partition));
  line("partition_id: " + json_string(r.partition_id));
  if (r.type) line("type: " + json_string(*r.type));
  line("tags: " + json_list(r.tags));
  line("created_at: " + json_string(r.created_at));
  if (!r.supersedes.empty()) line("supersedes: " + json_list(r.supersedes));
  if (r.superseded_by) line("superseded_by: " + json_string(*r.superseded_by));
  if (r.deleted_at) line("deleted_at: " + json_string(*r.deleted_at));
  if (!r.relations.empty()) {
    std::string relations = "relations: [";
    for (size_t i = 0; i < r.relations.size(); ++i) {
      const ExportRelation& rel = r.relations[i];
      relations += (i ? ", " : "") + std::string("{\"to\": ") + json_string(rel.to) +
                   ", \"type\": " + json_string(rel.relation_type) + ", \"direction\": " + json_string(rel.direction) +
                   "}";
    }
    line(relations + "]");
  }
  line("source: " + json_string(r.source));
  if (r.source_uri) line("source_uri: " + json_string(*r.source_uri));
  if (r.author) {
    const auto fields = author_fields(*r.author);
    if (!fields.empty()) {
      std::string author = "author: {";
      for (size_t i = 0; i < fields.size(); ++i) {
        author += (i ? ", " : "") + json_string(fields[i].first) + ": " + json_string(fields[i].second);
      }
      line(author + "}");
    }
  }
  // A single piece is already the record's key, so the list is written only from two pieces on.
  if (r.pieces.size() > 1) line("pieces: " + json_list(r.pieces));
  if (r.incomplete) line("incomplete: true");
  if (r.truncated) line("truncated: true");
  // The daemon's connector ingest reads these two marks (the key first, this
  // line) to leave an exported memory waiting for review out of a folder.
  if (r.pending) line("pending: true");
  line("---");
  line("");
  // The body is copied unescaped; a line break is added only if it does not end in one.
  out += r.text;
  if (r.text.empty() || r.text.back() != '\n') out += "\n";
  return out;
}

// Works by character, not byte, so "a/é1" becomes "a__1". Different keys can share a stem, as
// "a/b" and "a-b" do, so the caller has to keep file names apart.
std::string export_file_stem(const std::string& key) {
  if (key.empty()) return "_";
  std::string stem;
  for (size_t i = 0; i < key.size();) {
    char32_t c = 0;
    size_t length = base::decode_utf8_at(key, i, c);
    // Bytes that cannot be decoded are passed one at a time; a step of zero would loop forever.
    if (length == 0) length = 1;
    stem += length == 1 && is_ascii_alnum(key[i]) ? key[i] : '_';
    i += length;
  }
  return stem;
}

// For example, "My Notes & Ideas!" becomes "my-notes-ideas".
std::string partition_folder_slug(const std::string& display_name) {
  std::string slug;
  size_t characters = 0;
  bool skipped = false;
  for (size_t i = 0; i < display_name.size();) {
    char32_t c = 0;
    size_t length = base::decode_utf8_at(display_name, i, c);
    if (length == 0) length = 1, c = 0xFFFD;
    if (is_letter_or_digit(c)) {
      // The "-" waits for the next letter or digit, so a slug neither starts nor ends with one.
      if (skipped && !slug.empty()) slug += '-', ++characters;
      const std::string lower = base::full_lowercase(display_name.substr(i, length));
      slug += lower;
      // Counted after lower-casing, since one character can turn into several.
      characters += base::utf8_character_count(lower);
      skipped = false;
    } else {
      skipped = true;
    }
    i += length;
    // Tested after a whole character, so the limit can be passed slightly: at 47, a "-" and a
    // letter make 49.
    if (characters >= kSlugCharacters) break;
  }
  return slug.empty() ? "partition" : slug;
}

// For example, "a1b2-c3d4-e5" gives "a1b2c3d4".
std::string partition_id_tag(const std::string& id) {
  std::string tag;
  for (char c : id) {
    if (tag.size() == 8) break;
    if (is_ascii_alnum(c)) tag += c;
  }
  return tag.empty() ? "x" : tag;
}

// The set reduces the records to distinct pairs of id and name, and the sorted containers make the
// names independent of the records' order.
std::map<std::string, std::string> partition_folder_names(const std::vector<ExportRecord>& records) {
  std::set<std::pair<std::string, std::string>> pairs;
  for (const ExportRecord& r : records) pairs.emplace(r.partition_id, r.partition);
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> groups;
  for (const auto& pair : pairs) groups[partition_folder_slug(pair.second)].push_back(pair);
  std::set<std::string> given;
  std::map<std::string, std::string> names;
  for (const auto& [slug, members] : groups) {
    for (const auto& [id, name] : members) {
      // A slug used by one partition stays plain. "Work" and "work!" share "work", so ids "aa11"
      // and "bb22" give "work-aa11" and "work-bb22".
      std::string candidate = members.size() == 1 ? slug : slug + "-" + partition_id_tag(id);
      // `given` spans all groups, because a tagged name can equal another group's slug: after
      // "work-aa11" is taken, a partition named "Work aa11" with id "cc33" gets
      // "work-aa11-cc33-2".
      for (int n = 2; given.count(candidate) > 0; ++n) {
        candidate = slug + "-" + partition_id_tag(id) + "-" + std::to_string(n);
      }
      given.insert(candidate);
      names[id] = candidate;
    }
  }
  return names;
}

}  // namespace tq::admin
