// What the store's derived indexes keep of one live memory, and the one
// place these fields are read from a record (indexed_fields_of): commits
// and the open both take them from there. FilterEntry is what listing and
// recall filters need, kept in the filter index so that a filter never
// reads a record. Reading never fails: a section that is absent or
// unreadable leaves its field empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/object_key.h"
#include "base/optional_text.h"
#include "engine/record_sections.h"
#include "store/key_index.h"
#include "store/record.h"

namespace tq::engine {

struct FilterEntry {
  std::vector<std::string> tags;
  std::vector<ObjectKey> supersedes_targets;
  // A connector piece's source, both or neither.
  // Held behind one pointer each: at a million memories the four fields,
  // absent in most, would otherwise cost 160 bytes an entry.
  base::OptionalText connector_id;
  base::OptionalText source_uri;
  base::OptionalText branch;
  base::OptionalText object_type;
  std::optional<MemoryGroupRef> memory_group;
  ObjectKey partition_id;  // all zero: the default partition
  uint64_t created_ms = 0;
  bool pending = false;

  bool has_provenance() const { return connector_id.has_value(); }
  bool operator==(const FilterEntry&) const = default;
};

using FilterIndex = std::unordered_map<ObjectKey, FilterEntry, ObjectKeyHash>;

// The key's own time: its first 48 bits, big-endian, in Unix milliseconds.
uint64_t key_created_ms(const ObjectKey& key);

// Everything the derived indexes hold of one memory record.
struct IndexedFields {
  FilterEntry filter;
  bool role_user = false;          // a tag is exactly "role:user"
  bool injection_flagged = false;  // header flag 0x80
};

// Read from the record's decoded sections and header; the key only dates
// the filter entry.
IndexedFields indexed_fields_of(const ObjectKey& key, const store::DataBody& body);

}  // namespace tq::engine
