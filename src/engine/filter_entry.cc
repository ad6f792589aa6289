/*
 * Builds the filter fields of one record from its decoded sections, its header and its key. The
 * role flag is derived from the tags, so the tags have to be decoded before it is set.
 */
#include "engine/filter_entry.h"

#include <algorithm>

namespace tq::engine {

uint64_t key_created_ms(const ObjectKey& key) {
  uint64_t ms = 0;
  // Shifts the earlier bytes up by eight bits at a time: bytes 00 00 00 00 01 02 give 1 * 256 + 2
  // = 258.
  for (size_t i = 0; i < 6; ++i) ms = (ms << 8) | key.bytes[i];
  return ms;
}

IndexedFields indexed_fields_of(const ObjectKey& key, const store::DataBody& body) {
  const Sections& sections = body.sections;
  IndexedFields fields;
  FilterEntry& entry = fields.filter;
  entry.tags = decode_tags_section(sections);
  entry.supersedes_targets = decode_supersedes_targets(sections);
  if (auto provenance = decode_chunk_provenance_section(sections)) {
    entry.connector_id = std::move(provenance->connector_id);
    entry.source_uri = std::move(provenance->source_uri);
  }
  entry.branch = decode_branch_scope_section(sections);
  entry.object_type = decode_object_type_section(sections);
  entry.memory_group = decode_memory_group_section(sections);
  entry.partition_id = decode_partition_section(sections);
  entry.created_ms = key_created_ms(key);
  entry.pending = body.header.pending;
  fields.role_user = std::find(entry.tags.begin(), entry.tags.end(), kRoleUserTag) != entry.tags.end();
  fields.injection_flagged = body.header.injection_flagged;
  return fields;
}

}  // namespace tq::engine
