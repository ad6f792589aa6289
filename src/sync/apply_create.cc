// Applying a synced create: a new memory written with its carried vector
// (or one embedded here again), its edges' targets given the incoming
// edges in the same write group; or, for a memory this store holds, only
// its state (partition, approval, authoritative mark) when the operation
// wins. Also the group move that keeps the pieces of a long memory
// together.
#include <algorithm>
#include <map>
#include <tuple>

#include "base/base64.h"
#include "engine/record_sections.h"
#include "engine/sync_store_access.h"
#include "sync/apply_ops.h"
#include "sync/sync_keys.h"
#include "vector/fp16_section.h"

namespace tq::sync {
namespace {

using records::SyncOp;
using store::SectionKind;

// These two texts both build the width error and recognise it in is_width_mismatch, so a change
// here keeps the two in step. Key k with width 384 in a store of 768 reads "synced memory k has a
// 384-wide embedding; this store uses 768".
constexpr std::string_view kWidthMismatchLead = "synced memory ";
constexpr std::string_view kWidthMismatchMiddle = "-wide embedding; this store uses ";

EngineError width_mismatch(const std::string& key, size_t width, size_t store_width) {
  return EngineError::embedding(std::string(kWidthMismatchLead) + key + " has a " + std::to_string(width) +
                                std::string(kWidthMismatchMiddle) + std::to_string(store_width));
}

// Tells a width mismatch from other embedding errors by its text, since both have the same kind.
// apply_failure_stops relies on this.
bool is_width_mismatch(const EngineError& error) {
  const std::string& text = error.message();
  return error.is(EngineError::Kind::Embedding) && text.starts_with(kWidthMismatchLead) &&
         text.find(kWidthMismatchMiddle) != std::string::npos;
}

// The embedding section of the new memory: the carried vector's halves as
// they came when made by this store's model at its width (widening them to
// check them and narrowing them again gives the same bytes), else the text
// embedded here. Refused: an odd byte count, a value that is not finite in
// half precision, a width other than the store's.
EngineResult<std::vector<uint8_t>> embedding_section_of(const engine::Store& store, const SyncOp::Create& op) {
  const engine::SharedEmbedder& embedder = store.embedder_handle();
  const uint16_t width = embedder->width();
  const auto non_finite = [] { return EngineError::corrupt("synced memory has a non-finite embedding"); };
  // The stated model and width must both match before the carried bytes are used. If they don't,
  // or the base64 can't be decoded, the text is embedded again instead of being refused.
  if (op.model_id == key_hex(embedder->model_id()) && op.dim == width) {
    if (std::optional<std::vector<uint8_t>> decoded = base::decode_unpadded_base64_bytes(op.embedding)) {
      std::vector<uint8_t>& bytes = *decoded;
      // Checked apart from the width because halving drops the remainder: with a width of 384, 769
      // bytes would also give 384 and pass the test below.
      if (bytes.size() % 2 != 0)
        return make_err(EngineError::corrupt("fp16 embedding section has an odd byte length"));
      if (!vector::fp16_section_finite(bytes)) return make_err(non_finite());
      if (bytes.size() / 2 != width) return make_err(width_mismatch(op.key, bytes.size() / 2, width));
      // bytes is a reference into decoded, so without the move the return would copy the whole
      // vector.
      return std::move(bytes);
    }
  }
  TQ_ASSIGN_OR_RETURN(std::vector<float> vector, embedder->embed_document(op.text));
  if (!vector::fits_fp16(vector)) return make_err(non_finite());
  if (vector.size() != width) return make_err(width_mismatch(op.key, vector.size(), width));
  return vector::fp16_section_from_f32(vector);
}

// Edges whose target key can't be parsed are dropped without an error; the rest keep their order.
std::vector<engine::Edge> parsed_edges(const SyncOp::Create& op) {
  std::vector<engine::Edge> edges;
  for (const records::SyncEdge& edge : op.edges_out)
    if (auto to = parse_sync_key(edge.to); to.ok()) edges.push_back(engine::Edge{*to, edge.relation_type});
  return edges;
}

// Builds the record of a new memory. Optional parts get a section only when they have content, and
// a group id that can't be parsed leaves the group section out without failing the create.
store::DataBody new_memory_record(const SyncOp::Create& op, const ObjectKey& partition,
                                  const std::vector<engine::Edge>& edges, std::vector<uint8_t> embedding) {
  store::DataBody body;
  body.header.vector_eligible = true;
  body.header.pending = op.pending;
  body.header.authoritative = op.authoritative;
  body.header.dict_id = 0;
  // Values outside the known range are replaced, not refused: a block type of 7 is stored as 255,
  // and on the next line a visibility of 3 becomes 0.
  body.header.block_type = op.block_type < 4 ? op.block_type : 255;
  body.header.visibility = op.visibility == 1 || op.visibility == 2 ? op.visibility : 0;
  auto& sections = body.sections;
  sections.push_back({store::kind_byte(SectionKind::Text), std::vector<uint8_t>(op.text.begin(), op.text.end())});
  if (!op.tags.empty()) sections.push_back({store::kind_byte(SectionKind::Tags), engine::encode_tags_section(op.tags)});
  if (op.object_type)
    sections.push_back({store::kind_byte(SectionKind::ObjectType),
                        std::vector<uint8_t>(op.object_type->begin(), op.object_type->end())});
  if (op.author) {
    if (auto author = engine::encode_author_section(*op.author)) sections.push_back(std::move(*author));
  }
  if (auto section = engine::encode_partition_section(partition)) sections.push_back(std::move(*section));
  if (!edges.empty()) sections.push_back({store::kind_byte(SectionKind::EdgesOut), engine::encode_edges_section(edges)});
  if (op.memory_group) {
    if (auto group_id = parse_sync_key(op.memory_group->first); group_id.ok())
      sections.push_back(engine::encode_memory_group_section(*group_id, op.memory_group->second, op.memory_glued,
                                                             op.memory_pieces));
  }
  sections.push_back({store::kind_byte(SectionKind::Embedding), std::move(embedding)});
  return body;
}

// (partition text, approved, authoritative), compared field by field; the
// default partition is the empty text.
using MemoryState = std::tuple<std::string, bool, bool>;

// Has to build its fields the same way as local_state, because the two results are compared
// directly. Approved is the opposite of pending.
MemoryState incoming_state(const SyncOp::Create& op) {
  return {op.partition.value_or(""), !op.pending, op.authoritative};
}

MemoryState local_state(const store::DataBody& data) {
  const ObjectKey partition = engine::decode_partition_section(data.sections);
  return {store::is_zero_key(partition) ? std::string() : partition.to_string(), !data.header.pending,
          data.header.authoritative};
}

// Whether another piece of the memory's group carries a newer state than
// the operation, which then must not move the group.
EngineResult<bool> newer_piece(engine::Store& store, const std::vector<ObjectKey>& pieces, const ObjectKey& key,
                               const SyncOp::Create& op) {
  for (const ObjectKey& piece : pieces) {
    if (piece == key) continue;
    const uint64_t pt = synced_time_of(store, SyncTimeKind::kMemory, piece.to_string());
    // An older piece can't block the move, so it is passed over before its record is read. With
    // op.t at 50, a piece at 40 is skipped, one at 60 blocks, and one at 50 blocks only if its
    // state is greater. Missing or deleted pieces don't count.
    if (pt < op.t) continue;
    const std::optional<store::IndexEntry> entry = engine::SyncStoreAccess::key_index(store).get(piece);
    if (!entry || entry->deleted) continue;
    TQ_ASSIGN_OR_RETURN(store::Record record, store.read_record(*entry));
    const store::DataBody* data = store::as_data(record.body);
    if (!data) continue;
    if (pt > op.t || local_state(*data) > incoming_state(op)) return true;
  }
  return false;
}

}  // namespace

// Tells whether an error should end the run of operations or concerns just one. I/O, recovery and
// embedder failures return true; a width mismatch belongs to a single memory and returns false, as
// do the remaining kinds.
bool apply_failure_stops(const EngineError& error) {
  using Kind = EngineError::Kind;
  if (error.is(Kind::Io) || error.is(Kind::RecoveryRequired)) return true;
  return error.is(Kind::Embedding) && !is_width_mismatch(error);
}

// Writes a memory with its edges and then records the operation's time. The embedding is settled
// before the group is built, so an embedding error returns with no memory written.
EngineResult<ApplyOutcome> apply_create(engine::Store& store, const SyncOp::Create& op, const ObjectKey& key) {
  ObjectKey partition;
  if (op.partition) {
    TQ_ASSIGN_OR_RETURN(partition, ensure_synced_partition(store, *op.partition));
  }

  TQ_ASSIGN_OR_RETURN(std::vector<uint8_t> embedding, embedding_section_of(store, op));

  const std::vector<engine::Edge> edges = parsed_edges(op);
  store::GroupBuilder group;
  group.add(store::record_type::kMemory, key, new_memory_record(op, partition, edges, std::move(embedding)));

  // Each live target's incoming edges name the new memory, in the same group.
  std::map<ObjectKey, std::vector<engine::Edge>> incoming;
  // Targets that are missing, deleted or not memories get no incoming edge, though the new memory
  // keeps its outgoing one. An edge to itself is skipped here too. Pairs are gathered by target,
  // so two edges to the same memory lead to one rewrite with both.
  for (const engine::Edge& edge : edges) {
    const std::optional<store::IndexEntry> target = engine::SyncStoreAccess::key_index(store).get(edge.to);
    if (!target || target->deleted || target->record_type != store::record_type::kMemory || edge.to == key) continue;
    incoming[edge.to].push_back(engine::Edge{key, edge.relation_type});
  }
  engine::SyncStoreAccess access(store);
  for (const auto& [target, pairs] : incoming) TQ_TRY(access.rewrite_edges(group, target, pairs));

  TQ_TRY(access.commit(std::move(group)));
  // Recorded after the commit, so a failed commit leaves no time behind that would make a later
  // attempt look old.
  record_sync_time(store, SyncTimeKind::kMemory, op.key, op.t);
  return ApplyOutcome::kCreated;
}

// Brings a held memory to the operation's state if the operation wins by time, then by state. The
// steps are partition, approval, then authoritative mark, and the time is recorded last, so an
// error midway leaves the old time and the operation can be applied again.
EngineResult<ApplyOutcome> apply_state(engine::Store& store, const SyncOp::Create& op, const ObjectKey& key) {
  const uint64_t recorded = synced_time_of(store, SyncTimeKind::kMemory, op.key);
  if (op.t < recorded) return ApplyOutcome::kSkipped;
  const std::optional<store::IndexEntry> entry = engine::SyncStoreAccess::key_index(store).get(key);
  TQ_ASSIGN_OR_RETURN(store::Record record, store.read_record(*entry));
  const store::DataBody* data = store::as_data(record.body);
  if (!data || data->find(SectionKind::Provenance)) return ApplyOutcome::kSkipped;
  // At equal times the greater state wins and an equal one is skipped, so repeating an operation
  // changes nothing. For the same partition, approved without the mark beats pending with it,
  // because approval is compared first.
  if (op.t == recorded && !(incoming_state(op) > local_state(*data))) return ApplyOutcome::kSkipped;

  ObjectKey target;
  if (op.partition) {
    // The key is only parsed here. ensure_synced_partition waits until newer_piece has been asked,
    // so an operation skipped for its group returns before that call.
    TQ_ASSIGN_OR_RETURN(target, parse_sync_key(*op.partition));
  }
  engine::SyncStoreAccess access(store);
  if (target != engine::decode_partition_section(data->sections)) {
    TQ_ASSIGN_OR_RETURN(std::optional<engine::GroupPieceKeys> group, access.group_piece_keys(key));
    // A group of one piece is moved like a single memory.
    const bool grouped = group && group->piece_keys.size() > 1;
    if (grouped) {
      TQ_ASSIGN_OR_RETURN(bool newer, newer_piece(store, group->piece_keys, key, op));
      if (newer) return ApplyOutcome::kSkipped;
    }
    if (op.partition) TQ_TRY(ensure_synced_partition(store, *op.partition));
    if (grouped) {
      TQ_TRY(move_memories_to_partition(store, group->piece_keys, target));
    } else {
      TQ_TRY(access.move_memory_to_partition(key, target));
    }
  } else {
    if (op.partition) TQ_TRY(ensure_synced_partition(store, *op.partition));
    TQ_TRY(access.move_memory_to_partition(key, target));
  }

  // A pending operation makes no call here, so this step can approve a memory but not withdraw its
  // approval.
  if (!op.pending) TQ_TRY(store.set_memory_state(key));
  // Read again because the steps above may have written a new record, which makes the earlier data
  // stale. The mark is written only when it differs.
  if (const std::optional<store::IndexEntry> now = engine::SyncStoreAccess::key_index(store).get(key); now && !now->deleted) {
    TQ_ASSIGN_OR_RETURN(store::Record again, store.read_record(*now));
    const store::DataBody* current = store::as_data(again.body);
    if (current && current->header.authoritative != op.authoritative)
      TQ_TRY(store.set_authoritative(key, op.authoritative));
  }
  record_sync_time(store, SyncTimeKind::kMemory, op.key, op.t);
  return ApplyOutcome::kUpdated;
}

// Moves the given memories in a single commit. An error on one piece returns before that commit,
// so the pieces aren't left split between partitions. Keys that are missing, deleted or already in
// the target are passed over.
EngineStatus move_memories_to_partition(engine::Store& store, const std::vector<ObjectKey>& keys,
                                        const ObjectKey& target) {
  engine::SyncStoreAccess access(store);
  TQ_TRY(access.ensure_partition_writable(target));
  store::GroupBuilder group;
  bool any = false;
  for (const ObjectKey& key : keys) {
    const std::optional<store::IndexEntry> entry = engine::SyncStoreAccess::key_index(store).get(key);
    if (!entry || entry->deleted) continue;
    TQ_ASSIGN_OR_RETURN(store::Record record, store.read_record(*entry));
    const store::DataBody* data = store::as_data(record.body);
    if (!data) continue;
    const ObjectKey from = engine::decode_partition_section(data->sections);
    if (from == target) continue;
    TQ_TRY(access.ensure_partition_writable(from));
    store::DataBody moved;
    moved.header = data->header;
    moved.header.dict_id = 0;
    // The other sections are copied unchanged and in order. The old partition section is left out
    // so that the record doesn't carry two; when the target encodes to nothing, the record has
    // none.
    for (const store::Section& section : data->sections)
      if (section.kind != store::kind_byte(SectionKind::Partition)) moved.sections.push_back(section);
    if (auto section = engine::encode_partition_section(target)) moved.sections.push_back(std::move(*section));
    group.add(entry->record_type, key, std::move(moved));
    any = true;
  }
  // With nothing to move, returns success without committing an empty group.
  if (!any) return {};
  TQ_TRY(access.commit_locations(std::move(group)));
  return {};
}

}  // namespace tq::sync
