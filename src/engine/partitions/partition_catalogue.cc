// The partition catalogue of a store: reading and writing partition records,
// listing, name lookups, and the create, rename, archive and restore
// operations under the default partition's rules.
#include <algorithm>
#include <array>

#include "base/random.h"
#include "base/time.h"
#include "engine/payload_documents.h"
#include "engine/partitions/partitions.h"

namespace tq::engine {

namespace {

// The id comes from the record's key, because the metadata itself does not hold it.
PartitionEntry entry_of(const ObjectKey& id, const PartitionMetaOnDisk& meta) {
  return PartitionEntry{id, meta.display_name, meta.archived, meta.repo_identity};
}

// Drops the id, which becomes the key of the write. A write replaces the whole record, so a caller
// changing one field starts from an entry holding the others; otherwise the archived flag or
// repo_identity would be lost.
PartitionMetaOnDisk meta_of(const PartitionEntry& entry) {
  return PartitionMetaOnDisk{entry.display_name, entry.archived, entry.repo_identity};
}

// The partition record: one kind-10 section, every flag clear, no block type.
store::DataBody partition_record_body(const PartitionMetaOnDisk& meta) {
  store::DataBody body;
  body.header.block_type = 255;
  body.header.visibility = 0;
  body.header.dict_id = 0;
  body.sections.push_back(store::Section{kind_byte(SectionKind::PartitionMeta), encode_partition_meta(meta)});
  return body;
}

EngineError default_partition_refusal(const char* what) {
  return EngineError(EngineError::Kind::DefaultPartitionImmutable,
                     std::string("the default partition (\"unsorted\") ") + what);
}

}  // namespace

// Empty means no usable partition record under this id: absent, deleted, of another type, or with
// a metadata section that is missing or does not parse. Only a failed record read is an error. The
// default partition has no record, so callers settle the nil id before asking here.
EngineResult<std::optional<PartitionMetaOnDisk>> Partitions::meta(const ObjectKey& id) const {
  const std::optional<store::IndexEntry> entry = store_.key_index().get(id);
  if (!entry || entry->deleted || entry->record_type != store::record_type::kPartition)
    return std::optional<PartitionMetaOnDisk>();
  TQ_ASSIGN_OR_RETURN(store::Record record, store_.read_record(*entry));
  const store::DataBody* body = store::as_data(record.body);
  if (!body) return std::optional<PartitionMetaOnDisk>();
  const store::Section* section = first_section(body->sections, SectionKind::PartitionMeta);
  if (!section) return std::optional<PartitionMetaOnDisk>();
  auto parsed = parse_partition_meta(section->bytes);
  if (!parsed.ok()) return std::optional<PartitionMetaOnDisk>();
  return std::optional<PartitionMetaOnDisk>(std::move(parsed).value());
}

// Makes no test of its own; the operations finish theirs before calling. The journal entry follows
// the commit, so a failed commit leaves none.
EngineStatus Partitions::write_meta(const ObjectKey& id, const PartitionMetaOnDisk& meta) {
  store::GroupBuilder group;
  group.add(store::record_type::kPartition, id, partition_record_body(meta));
  TQ_TRY(store_.commit(std::move(group)));
  store_.journal_op(JournalKind::Partition, id);
  return {};
}

EngineResult<std::vector<PartitionEntry>> Partitions::list(bool include_archived) const {
  // The key index keeps its live partition keys in key order, the order
  // of the list.
  std::vector<PartitionEntry> list{default_partition_entry()};
  // Costs one metadata lookup per live partition, and a name lookup costs the same because it goes
  // through this list. A key whose metadata comes back empty is left out instead of failing the
  // list.
  for (const ObjectKey& key : store_.key_index().live_partition_keys()) {
    TQ_ASSIGN_OR_RETURN(auto meta, meta(key));
    if (meta && (include_archived || !meta->archived)) list.push_back(entry_of(key, *meta));
  }
  return list;
}

// The default entry heads the list, so "unsorted" is found too and create refuses it as a
// duplicate. Archived partitions are not searched, which leaves their names free for reuse.
EngineResult<std::optional<PartitionEntry>> Partitions::find_by_name(std::string_view name) const {
  TQ_ASSIGN_OR_RETURN(auto active, list(false));
  for (PartitionEntry& e : active)
    if (e.display_name == name) return std::optional<PartitionEntry>(std::move(e));
  return std::optional<PartitionEntry>();
}

EngineResult<std::string> Partitions::unique_name(std::string_view wanted) const {
  TQ_ASSIGN_OR_RETURN(auto active, list(false));
  auto is_free = [&](const std::string& candidate) {
    if (is_reserved_partition_name(candidate)) return false;
    return std::none_of(active.begin(), active.end(),
                        [&](const PartitionEntry& e) { return e.display_name == candidate; });
  };
  // Every candidate built from a name starting with "id:" stays reserved,
  // so such a name is refused instead of counting for ever.
  if (wanted.starts_with("id:")) return make_err(checked_partition_name(wanted).error());
  std::string candidate(wanted);
  // With "notes" and "notes (2)" taken, the answer is "notes (3)". A reserved word such as "all"
  // becomes "all (2)", since such words are reserved only as exact matches. The loop ends because
  // the active list is finite and each count gives a new name.
  for (uint64_t counter = 2; !is_free(candidate); ++counter)
    candidate = std::string(wanted) + " (" + std::to_string(counter) + ")";
  return candidate;
}

EngineResult<std::set<ObjectKey>> Partitions::archived_ids() const {
  TQ_ASSIGN_OR_RETURN(auto all, list(true));
  std::set<ObjectKey> ids;
  for (const PartitionEntry& e : all)
    if (e.archived) ids.insert(e.id);
  return ids;
}

EngineResult<std::optional<PartitionEntry>> Partitions::display_name(const ObjectKey& id) const {
  // Answered without a lookup: the default partition has no record, so meta would report it as
  // missing.
  if (id.is_nil()) return std::optional<PartitionEntry>(default_partition_entry());
  TQ_ASSIGN_OR_RETURN(auto meta, meta(id));
  if (!meta) return std::optional<PartitionEntry>();
  return std::optional<PartitionEntry>(entry_of(id, *meta));
}

EngineResult<PartitionEntry> Partitions::create(std::string_view name) {
  TQ_ASSIGN_OR_RETURN(std::string trimmed, checked_partition_name(name));
  // The test uses the trimmed name, the form that is stored, so " notes " collides with "notes".
  TQ_ASSIGN_OR_RETURN(auto holder, find_by_name(trimmed));
  if (holder) return make_err(duplicate_partition_name_error(trimmed));
  const ObjectKey id = store_.next_key();
  PartitionEntry created{id, std::move(trimmed), false, std::nullopt};
  TQ_TRY(write_meta(id, meta_of(created)));
  return created;
}

EngineResult<PartitionEntry> Partitions::rename(const ObjectKey& id, std::string_view new_name) {
  if (id.is_nil()) return make_err(default_partition_refusal("can't be renamed"));
  TQ_TRY(store_.ensure_partition_writable(id));
  TQ_ASSIGN_OR_RETURN(auto meta, meta(id));
  if (!meta) return make_err(no_such_partition_error(id));
  TQ_ASSIGN_OR_RETURN(std::string trimmed, checked_partition_name(new_name));
  // An unchanged name skips the taken test, because an active partition would find itself as the
  // holder. The record is still written again.
  if (trimmed != meta->display_name) {
    TQ_ASSIGN_OR_RETURN(auto holder, find_by_name(trimmed));
    if (holder) return make_err(duplicate_partition_name_error(trimmed));
  }
  PartitionEntry renamed = entry_of(id, *meta);
  renamed.display_name = std::move(trimmed);
  TQ_TRY(write_meta(id, meta_of(renamed)));
  return renamed;
}

EngineResult<PartitionEntry> Partitions::archive(const ObjectKey& id) {
  if (id.is_nil()) return make_err(default_partition_refusal("can't be archived"));
  TQ_TRY(store_.ensure_partition_writable(id));
  TQ_ASSIGN_OR_RETURN(auto meta, meta(id));
  if (!meta) return make_err(no_such_partition_error(id));
  PartitionEntry entry = entry_of(id, *meta);
  // Archiving twice succeeds, and the second call commits and journals nothing.
  if (entry.archived) return entry;
  entry.archived = true;
  TQ_TRY(write_meta(id, meta_of(entry)));
  return entry;
}

EngineResult<PartitionEntry> Partitions::restore(const ObjectKey& id) {
  if (id.is_nil()) return make_err(default_partition_refusal("is never archived, so it can't be restored"));
  TQ_TRY(store_.ensure_partition_writable(id));
  TQ_ASSIGN_OR_RETURN(auto meta, meta(id));
  if (!meta) return make_err(no_such_partition_error(id));
  PartitionEntry entry = entry_of(id, *meta);
  if (!entry.archived) return entry;
  // Another partition may have taken the name meanwhile: archive "work", create a new "work", and
  // restoring the first is refused. Without this test two active partitions could share a name,
  // and find_by_name would answer with the first only.
  TQ_ASSIGN_OR_RETURN(auto holder, find_by_name(entry.display_name));
  if (holder && holder->id != id)
    return make_err(EngineError(EngineError::Kind::DuplicatePartitionName,
                                duplicate_partition_name_error(entry.display_name).message() +
                                    "; rename this one before restoring it"));
  entry.archived = false;
  TQ_TRY(write_meta(id, meta_of(entry)));
  return entry;
}

EngineStatus Partitions::set_current(const ObjectKey& id) {
  if (!id.is_nil()) {
    // Only the record's existence is tested here, so an archived partition passes this check.
    TQ_ASSIGN_OR_RETURN(auto meta, meta(id));
    if (!meta) return make_err(no_such_partition_error(id));
  }
  store_.set_current_partition(id);
  return {};
}

}  // namespace tq::engine
