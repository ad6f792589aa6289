// The export's record of one memory, built from one `expand` answer, and
// its two written forms: one compact JSON line of memories.jsonl (keys in
// a fixed order), or one Markdown file with a front matter block. Also the
// Markdown layout's file and folder names. Pure.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client_config/mcp_entry.h"

namespace tq::admin {

using client_config::Json;

struct ExportRelation {
  std::string to, relation_type, direction;
};

struct ExportAuthor {
  std::optional<std::string> client, session, account, device;
};

struct ExportRecord {
  std::string key, partition, partition_id;
  std::vector<std::string> tags;
  std::string created_at;
  std::vector<std::string> supersedes;  // the most recently replaced first
  std::vector<ExportRelation> relations;
  std::string source = "user";
  std::vector<std::string> pieces;
  std::string text;
  std::optional<std::string> type, superseded_by, deleted_at, source_uri;
  std::optional<ExportAuthor> author;
  bool incomplete = false;
  bool truncated = false;
  // Waiting for review in the inbox (saved as inferred); written as
  // "pending": true only then, so every other line stays as it was.
  bool pending = false;
};

// None when the answer is not found, or (unless `replaced_version`) when it
// is deleted.
std::optional<ExportRecord> export_record_from_expand(const Json& answer, bool replaced_version);
std::vector<ExportRelation> export_relations_from_edges(const Json& edges);

// One memories.jsonl line's object; written as its compact text.
Json export_record(const ExportRecord& record);
std::string export_json_line(const ExportRecord& record);
// The whole Markdown file.
std::string write_export_markdown(const ExportRecord& record);

std::vector<std::pair<std::string, std::string>> author_fields(const ExportAuthor& author);

// The Markdown file name's stem: every character but ASCII letters and
// digits becomes "_"; "_" for an empty key.
std::string export_file_stem(const std::string& key);

// Partition id -> folder name, unique among the records' partitions.
std::map<std::string, std::string> partition_folder_names(const std::vector<ExportRecord>& records);
// Lower-cased letters and digits of a display name, runs of anything else
// as one "-", at most about 48 characters; "partition" when empty.
std::string partition_folder_slug(const std::string& display_name);
// The first 8 ASCII letters and digits of an id; "x" when none.
std::string partition_id_tag(const std::string& id);

}  // namespace tq::admin
