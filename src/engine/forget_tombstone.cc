// Building tombstones, and Store::add_forget_to_group, the one step every
// forget (the forget tool's modes, connector forgets and commits) uses to
// put a tombstone into its write group.
#include "engine/forget_tombstone.h"

#include "base/time.h"
#include "engine/store.h"

namespace tq::engine {

bool is_connector_piece(const Sections& sections) { return decode_chunk_provenance_section(sections).has_value(); }

store::DataBody tombstone_from(const store::DataBody& record, uint64_t deleted_at, bool drop_connector_content) {
  store::DataBody tombstone;
  tombstone.header = record.header;
  // The reader expanded dictionary-compressed sections: the copy is plain.
  tombstone.header.dict_id = 0;
  tombstone.header.deleted = true;
  tombstone.header.deleted_at = deleted_at;
  // A record without provenance keeps all its sections even when the caller asks for dropping.
  // Undo depends on that: it restores from the text in the tombstone and refuses one without text
  // as purged.
  const bool keep_all = !drop_connector_content || !is_connector_piece(record.sections);
  for (const store::Section& section : record.sections) {
    const bool kept = keep_all || section.kind == kind_byte(SectionKind::EdgesIn) ||
                      section.kind == kind_byte(SectionKind::Provenance) ||
                      section.kind == kind_byte(SectionKind::Partition);
    if (kept) tombstone.sections.push_back(section);
  }
  return tombstone;
}

// With no record to copy from, it starts from a default header and sets the fields itself. Having
// no text, such a tombstone cannot be brought back by an undo.
store::DataBody bare_tombstone(uint64_t deleted_at) {
  store::DataBody tombstone;
  tombstone.header.deleted = true;
  tombstone.header.deleted_at = deleted_at;
  tombstone.header.visibility = 0;
  tombstone.header.block_type = 255;
  tombstone.header.dict_id = 0;
  return tombstone;
}

// Works on the finished tombstone, not the original record: provenance is among the sections a
// stripped connector piece keeps, so the piece is still recognised here.
bool tombstone_is_journaled(uint8_t record_type, const store::DataBody& tombstone) {
  return record_type == store::record_type::kMemory && !is_connector_piece(tombstone.sections);
}

// Stages one tombstone and commits nothing; the caller commits the group and then journals the
// collected keys.
EngineStatus Store::add_forget_to_group(store::GroupBuilder& group, uint8_t record_type, const ObjectKey& key,
                                        bool allow_unreadable, std::vector<ObjectKey>* journal_after_commit) const {
  std::optional<store::Record> record;
  if (const std::optional<store::IndexEntry> entry = key_index_.get(key)) {
    auto read = read_record(*entry);
    if (read.ok()) record = std::move(read).value();  // a failed read counts as unreadable
  }
  const store::DataBody* body = record ? store::as_data(record->body) : nullptr;
  // A key without an index entry, a failed read and a body that is not data all arrive here alike.
  // With allow_unreadable the key gets a bare tombstone and is not added to the journal list;
  // without it the group is left untouched.
  if (!body) {
    if (!allow_unreadable) return make_err(EngineError::corrupt("cannot read the record to forget, so it was left as it is"));
    group.add(record_type, key, bare_tombstone(env_.clock()));
    return {};
  }
  // Memory records ask for connector content to be dropped, whereas tombstone_key keeps it.
  store::DataBody tombstone =
      tombstone_from(*body, env_.clock(), record_type == store::record_type::kMemory);
  // A null list means the caller does not want the keys. The test has to come before the move into
  // the group below.
  if (journal_after_commit && tombstone_is_journaled(record_type, tombstone)) journal_after_commit->push_back(key);
  group.add(record_type, key, std::move(tombstone));
  return {};
}

void Store::journal_forgotten(std::span<const ObjectKey> keys) {
  for (const ObjectKey& key : keys) journal_op(JournalKind::Memory, key);
}

}  // namespace tq::engine
