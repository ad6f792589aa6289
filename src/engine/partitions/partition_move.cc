// Moving one memory to another partition: its newest record is written again
// with only the partition section changed. Its vector and text are unchanged,
// so the commit moves only its location and its derived fields.
#include "engine/partitions/partitions.h"

namespace tq::engine {

EngineResult<std::optional<ObjectKey>> Partitions::move_memory(const ObjectKey& key, const ObjectKey& target) {
  const std::optional<store::IndexEntry> entry = store_.key_index().get(key);
  if (!entry || entry->deleted) return std::optional<ObjectKey>();
  TQ_ASSIGN_OR_RETURN(store::Record record, store_.read_record(*entry));
  const store::DataBody* old_body = store::as_data(record.body);
  if (!old_body) return std::optional<ObjectKey>();
  const ObjectKey previous = decode_partition_section(old_body->sections);
  if (previous == target) return std::optional<ObjectKey>();
  TQ_TRY(store_.ensure_partition_writable(previous));
  TQ_TRY(store_.ensure_partition_writable(target));

  // The read expanded any dictionary-compressed section, so the copy is
  // written plain and its header says so.
  store::DataBody moved;
  moved.header = old_body->header;
  moved.header.dict_id = 0;
  for (const store::Section& section : old_body->sections)
    if (section.kind != kind_byte(SectionKind::Partition)) moved.sections.push_back(section);
  if (auto section = encode_partition_section(target)) moved.sections.push_back(std::move(*section));

  store::GroupBuilder group;
  group.add(entry->record_type, key, std::move(moved));
  TQ_TRY(store_.commit_moves(std::move(group)));
  store_.journal_op(JournalKind::Memory, key);
  return std::optional<ObjectKey>(previous);
}

}  // namespace tq::engine
