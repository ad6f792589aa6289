// The pieces of a split memory: which group a key belongs to, the pieces
// with their texts for expand and ranking, and which piece keys belong
// together when forgets, moves and synced writes left stray candidates.
#include <algorithm>
#include <map>

#include "engine/store.h"

namespace tq::engine {

namespace {

// A forgotten memory can still have an index entry with its deleted flag set, so the flag has to
// be tested as well as the entry's presence.
bool is_live_memory(const std::optional<store::IndexEntry>& entry) {
  return entry && !entry->deleted && entry->record_type == store::record_type::kMemory;
}

// A live piece as the asked key of a group operation sees it.
struct AskedPiece {
  // Its lsn tells which write the asked piece came from; the group operations use it to recognise
  // the siblings written together.
  store::IndexEntry entry;
  store::DataBody body;
  MemoryGroupRef group;
  // Zero means that the count is not known, and the group operations then have to judge
  // completeness without it.
  uint32_t pieces = 0;
};

struct PieceRead {
  ObjectKey key;
  uint32_t index = 0;
  std::string text;
  bool glued = false;
};

// A record without a text section yields an empty text, so the piece keeps its place in the list.
PieceRead piece_read_of(const ObjectKey& key, uint32_t index, const store::DataBody& body) {
  return PieceRead{key, index, decode_text_section(body.sections).value_or(std::string()),
                   decode_group_glued(body.sections)};
}

// The key breaks ties between equal indexes, which makes the order total and the result of
// std::sort repeatable.
bool by_index_then_key(const MemoryGroupCandidate& a, const MemoryGroupCandidate& b) {
  return a.index != b.index ? a.index < b.index : a.key < b.key;
}

}  // namespace

// A missing key, a failed read and a memory that was never split all give none, so the caller
// cannot tell them apart. The deleted flag is not tested here: a forgotten piece still names its
// group if its record carries the section.
std::optional<ObjectKey> Store::memory_group_of(const ObjectKey& key) const {
  const std::optional<store::IndexEntry> entry = key_index_.get(key);
  if (!entry) return std::nullopt;
  auto record = read_record(*entry);
  if (!record.ok()) return std::nullopt;
  const store::DataBody* body = store::as_data(record->body);
  if (!body) return std::nullopt;
  std::optional<MemoryGroupRef> group = decode_memory_group_section(body->sections);
  if (!group) return std::nullopt;
  return group->group_id;
}

namespace {

// The asked key's record when it is a live piece; none otherwise.
EngineResult<std::optional<AskedPiece>> read_asked_piece(const Store& store, const ObjectKey& key) {
  const std::optional<store::IndexEntry> entry = store.find_entry(key);
  if (!is_live_memory(entry)) return std::optional<AskedPiece>();
  TQ_ASSIGN_OR_RETURN(store::Record record, store.read_record(*entry));
  store::DataBody* body = store::as_data(record.body);
  if (!body) return std::optional<AskedPiece>();
  std::optional<MemoryGroupRef> group = decode_memory_group_section(body->sections);
  if (!group) return std::optional<AskedPiece>();
  // The count is decoded before the return below moves the body away, since its sections are not
  // usable here afterwards.
  const uint32_t pieces = decode_group_shape_section(body->sections).pieces;
  return std::optional<AskedPiece>(AskedPiece{*entry, std::move(*body), *group, pieces});
}

}  // namespace

// Tries the cheapest source first: the group index if it lists the asked key, then a scan for
// pieces of the same write, accepted only as a complete set, and last the general lookup by group
// id. None means that the key is not a live piece; a failed record read is an error.
EngineResult<std::optional<GroupPieces>> Store::group_pieces(const ObjectKey& key) const {
  TQ_ASSIGN_OR_RETURN(std::optional<AskedPiece> asked, read_asked_piece(*this, key));
  if (!asked) return std::optional<GroupPieces>();
  const ObjectKey group_id = asked->group.group_id;
  const uint32_t pieces = asked->pieces;
  const bool group_index_available = group_index_enabled_ && derived_.filter_index.has_value();

  // Every member still in the key index, read, in member order.
  const auto from_members = [&](const std::vector<ObjectKey>& members) -> EngineResult<std::vector<PieceRead>> {
    std::vector<PieceRead> list;
    for (const ObjectKey& member : members) {
      // The asked record was already read, so its body is used again instead of being read a
      // second time.
      if (member == key) {
        list.push_back(piece_read_of(key, asked->group.index, asked->body));
        continue;
      }
      const std::optional<store::IndexEntry> entry = key_index_.get(member);
      if (!entry) continue;
      TQ_ASSIGN_OR_RETURN(store::Record record, read_record(*entry));
      const store::DataBody* body = store::as_data(record.body);
      if (!body) continue;
      const std::optional<MemoryGroupRef> group = decode_memory_group_section(body->sections);
      // A member without a group section gets index 0, which does not move it: this list keeps the
      // order of the members given.
      list.push_back(piece_read_of(member, group ? group->index : 0, *body));
    }
    return list;
  };

  std::optional<std::vector<PieceRead>> list;
  if (group_index_available) {
    TQ_ASSIGN_OR_RETURN(std::vector<ObjectKey> members, group_pieces_by_id(group_id));
    // The index's answer is taken only if it includes the asked key; a list that misses it sends
    // the search on to the scan below.
    if (std::find(members.begin(), members.end(), key) != members.end()) {
      TQ_ASSIGN_OR_RETURN(std::vector<PieceRead> built, from_members(members));
      list = std::move(built);
    }
  }
  if (!list) {
    // The pieces of one save share its write group: look there first.
    std::vector<PieceRead> same_group{piece_read_of(key, asked->group.index, asked->body)};
    // Without a known count a scan could never be judged complete, so it is left out and the
    // lookup by group id decides.
    if (pieces != 0) {
      for (const auto& [other, entry] : key_index_.entries()) {
        if (same_group.size() >= pieces) break;
        // The entry's own fields are tested first, so that only records of the asked piece's write
        // are read from disk.
        if (other == key || entry.deleted || entry.record_type != store::record_type::kMemory ||
            entry.lsn != asked->entry.lsn)
          continue;
        TQ_ASSIGN_OR_RETURN(store::Record record, read_record(entry));
        const store::DataBody* body = store::as_data(record.body);
        if (!body) continue;
        const std::optional<MemoryGroupRef> group = decode_memory_group_section(body->sections);
        if (group && group->group_id == group_id) same_group.push_back(piece_read_of(other, group->index, *body));
      }
    }
    std::stable_sort(same_group.begin(), same_group.end(),
                     [](const PieceRead& a, const PieceRead& b) { return a.index < b.index; });
    // Complete means the full count with indexes running from 0 without gap or repeat. With 3
    // pieces, 0, 1, 2 passes, while 0, 1, 1 fails at the third place because 1 is not 2.
    bool complete = pieces != 0 && same_group.size() == pieces;
    for (size_t i = 0; complete && i < same_group.size(); ++i) complete = same_group[i].index == i;
    if (complete) {
      list = std::move(same_group);
    } else {
      TQ_ASSIGN_OR_RETURN(std::vector<ObjectKey> members, group_pieces_by_id(group_id));
      TQ_ASSIGN_OR_RETURN(std::vector<PieceRead> built, from_members(members));
      list = std::move(built);
    }
  }

  GroupPieces out;
  out.pieces = pieces;
  // The stored index is only the starting value; the loop replaces it with the key's place in the
  // list. If piece 1 of 3 was forgotten, piece 2 ends at position 1 while the piece count stays 3.
  out.position = asked->group.index;
  for (size_t i = 0; i < list->size(); ++i) {
    PieceRead& piece = (*list)[i];
    if (piece.key == key) out.position = static_cast<uint32_t>(i);
    // Keys, texts and glued flags are parallel lists: the same place in each describes the same
    // piece, so they must be filled together.
    out.keys.push_back(piece.key);
    out.texts.push_back(std::move(piece.text));
    out.glued.push_back(piece.glued);
  }
  return std::optional<GroupPieces>(std::move(out));
}

// Gathers all live candidates of the group, splits them by partition, settles those in the asked
// key's partition first and lets the others only fill gaps. What cannot be assigned is returned as
// ambiguity, not dropped, except for strays beside a complete write.
EngineResult<std::optional<GroupPieceKeys>> Store::group_piece_keys(const ObjectKey& key) const {
  TQ_ASSIGN_OR_RETURN(std::optional<AskedPiece> asked, read_asked_piece(*this, key));
  if (!asked) return std::optional<GroupPieceKeys>();
  const ObjectKey group_id = asked->group.group_id;
  const uint32_t pieces = asked->pieces;
  const ObjectKey partition = decode_partition_section(asked->body.sections);
  const uint64_t lsn = asked->entry.lsn;

  // The asked key enters first, from its own record, and both searches below skip it so that it is
  // not counted twice.
  std::vector<MemoryGroupCandidate> candidates{{key, asked->group.index, lsn, partition}};
  if (group_index_enabled_ && derived_.filter_index) {
    const auto& groups = derived_.group_index.groups();
    if (auto listed = groups.find(group_id); listed != groups.end()) {
      for (const ObjectKey& other : listed->second) {
        if (other == key) continue;
        const std::optional<store::IndexEntry> entry = key_index_.get(other);
        if (!is_live_memory(entry)) continue;
        // A key listed under the group counts only if its filter entry names the same group; index
        // and partition are then taken from that entry without reading the record.
        auto filter = derived_.filter_index->find(other);
        if (filter == derived_.filter_index->end() || !filter->second.memory_group ||
            filter->second.memory_group->group_id != group_id)
          continue;
        // A key listed twice would make its index look contested, and the piece would end up as
        // ambiguous.
        if (std::any_of(candidates.begin(), candidates.end(),
                        [&](const MemoryGroupCandidate& c) { return c.key == other; }))
          continue;
        candidates.push_back({other, filter->second.memory_group->index, entry->lsn, filter->second.partition_id});
      }
    }
  } else {
    for (const auto& [other, entry] : key_index_.entries()) {
      if (other == key || entry.deleted || entry.record_type != store::record_type::kMemory) continue;
      // Without the indexes each live memory record has to be read, and one failed read fails the
      // whole call.
      TQ_ASSIGN_OR_RETURN(store::Record record, read_record(entry));
      const store::DataBody* body = store::as_data(record.body);
      if (!body) continue;
      const std::optional<MemoryGroupRef> group = decode_memory_group_section(body->sections);
      if (!group || group->group_id != group_id) continue;
      candidates.push_back({other, group->index, entry.lsn, decode_partition_section(body->sections)});
    }
  }

  std::vector<MemoryGroupCandidate> same, other;
  for (MemoryGroupCandidate& c : candidates) (c.partition == partition ? same : other).push_back(std::move(c));
  std::sort(same.begin(), same.end(), by_index_then_key);
  std::sort(other.begin(), other.end(), by_index_then_key);

  GroupPieceKeys out;
  out.group_id = group_id;
  out.partition = partition;
  std::vector<MemoryGroupCandidate> chosen, ambiguous;

  // Counts the pieces in this partition that came from the asked key's own write.
  const size_t same_write =
      static_cast<size_t>(std::count_if(same.begin(), same.end(), [&](const auto& c) { return c.lsn == lsn; }));
  bool consecutive = true;
  // The list is sorted, so a gap or a repeated index shows as an index that differs from its
  // place.
  for (size_t i = 0; i < same.size(); ++i) consecutive = consecutive && same[i].index == i;
  // A write whose candidates match the known count settles the matter. With 3 pieces at lsn 90 and
  // a stray at lsn 95, the three are chosen and the stray is left out.
  if (pieces != 0 && same_write == pieces) {
    // Pieces of the same write that are not chosen are simply not members.
    for (const MemoryGroupCandidate& c : same)
      if (c.lsn == lsn) chosen.push_back(c);
  } else if (consecutive && (pieces == 0 || pieces == same.size())) {
    // An unbroken run from 0 is accepted whatever writes it came from, provided that it agrees
    // with the count or the count is unknown.
    chosen = same;
  } else {
    std::map<uint32_t, size_t> occurrences;
    for (const MemoryGroupCandidate& c : same) ++occurrences[c.index];
    for (const MemoryGroupCandidate& c : same) {
      // The asked key is kept even when its index is contested. For indexes 0, 1, 1 asked through
      // piece 0, both pieces at 1 are ambiguous; asked through one of them, that one is chosen and
      // only its rival is ambiguous.
      if (c.key == key || occurrences[c.index] == 1)
        chosen.push_back(c);
      else
        ambiguous.push_back(c);
    }
    // Only rivals inside the asked partition set this; leftovers from other partitions are added
    // to the ambiguity without it.
    out.conflicted = !ambiguous.empty();
  }

  if (!other.empty()) {
    std::map<uint32_t, size_t> other_occurrences;
    for (const MemoryGroupCandidate& c : other) ++other_occurrences[c.index];
    for (const MemoryGroupCandidate& c : other) {
      const bool index_free =
          std::none_of(same.begin(), same.end(), [&](const auto& s) { return s.index == c.index; });
      // A piece elsewhere is taken only for an index that is in range, unused in this partition
      // and unique among the others. With 3 pieces and 0 and 1 here, a single 2 elsewhere is
      // chosen, but a 1 or a 5 is ambiguous.
      if (pieces != 0 && c.index < pieces && index_free && other_occurrences[c.index] == 1)
        chosen.push_back(c);
      else
        ambiguous.push_back(c);
    }
    // Pieces from other partitions were appended at the end, so both lists need sorting again to
    // return to piece order.
    std::sort(chosen.begin(), chosen.end(), by_index_then_key);
    std::sort(ambiguous.begin(), ambiguous.end(), by_index_then_key);
  }

  for (const MemoryGroupCandidate& c : chosen) out.piece_keys.push_back(c.key);
  if (!ambiguous.empty()) out.ambiguity = GroupAmbiguity{std::move(ambiguous)};
  return std::optional<GroupPieceKeys>(std::move(out));
}

}  // namespace tq::engine
