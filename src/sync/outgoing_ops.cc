/*
 * Turns the store's records into the operations other computers apply. A batch starts from journal
 * lines past the acknowledged number, a full listing from the store's own keys; both copy the
 * stream's settings under the sync lock, then hand kinds, keys and times to worker threads that
 * build the operations. The content comes from the record as it reads at that moment, not from the
 * journal, so several changes of one key become one operation. Records are read after the lock is
 * released, so the caller must keep the store unchanged until the build ends.
 */
#include "sync/outgoing_ops.h"

#include <algorithm>
#include <map>
#include <string_view>
#include <unordered_map>

#include "base/base64.h"
#include "engine/record_sections.h"
#include "sync/journal_file.h"
#include "sync/sync_keys.h"
#include "sync/sync_state.h"
#include "sync/sync_store.h"
#include "workers/worker_pool.h"

namespace tq::sync {
namespace {

using records::SyncOp;
using store::SectionKind;

std::string unpadded_base64(std::string_view bytes) {
  std::string text = base::encode_base64(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

SyncOp::Create create_from(const engine::Store& store, const ObjectKey& key, uint64_t t,
                           const store::DataBody& data, const ObjectKey& partition) {
  const auto& sections = data.sections;
  SyncOp::Create create;
  create.key = key.to_string();
  create.t = t;
  // The default partition travels as an unset field, not as the zero key's text.
  if (!store::is_zero_key(partition)) create.partition = partition.to_string();
  create.text = engine::decode_text_section(sections).value_or("");
  create.tags = engine::decode_tags_section(sections);
  create.object_type = engine::decode_object_type_section(sections);
  create.block_type = data.header.block_type;
  create.visibility = data.header.visibility;
  create.pending = data.header.pending;
  create.authoritative = data.header.authoritative;
  for (const engine::Edge& edge : engine::decode_edges_section(sections, SectionKind::EdgesOut))
    create.edges_out.push_back({edge.to.to_string(), edge.relation_type});
  if (auto group = engine::decode_memory_group_section(sections))
    create.memory_group = std::make_pair(group->group_id.to_string(), group->index);
  const engine::GroupShape shape = engine::decode_group_shape_section(sections);
  create.memory_glued = shape.glued;
  create.memory_pieces = shape.pieces;
  create.author = engine::decode_author_section(sections);
  if (const store::Section* embedding = data.find(SectionKind::Embedding)) {
    create.embedding = unpadded_base64(
        std::string_view(reinterpret_cast<const char*>(embedding->bytes.data()), embedding->bytes.size()));
  }
  const engine::SharedEmbedder& embedder = store.embedder_handle();
  create.model_id = key_hex(embedder->model_id());
  create.dim = embedder->width();
  return create;
}

// An empty answer, here for a filtered partition or one without meta, means there is nothing to
// send and is not an error.
EngineResult<std::optional<SyncOp>> partition_op(const engine::Store& store, const ObjectKey& id, uint64_t t,
                                                 const SyncStreamFilter& filter,
                                                 const std::set<std::string>& local_only) {
  const std::string text = id.to_string();
  if (local_only.contains(text) || store::is_zero_key(id) || !filter.passes(text)) return std::optional<SyncOp>();
  TQ_ASSIGN_OR_RETURN(auto meta, store.partitions().meta(id));
  if (!meta) return std::optional<SyncOp>();
  SyncOp::Partition op;
  op.id = text;
  op.t = t;
  op.display_name = meta->display_name;
  op.archived = meta->archived;
  op.repo_identity = meta->repo_identity;
  return std::optional<SyncOp>(SyncOp{op});
}

// What a stream needs of the sync state, copied under the sync lock.
struct StreamView {
  bool on = false;
  std::set<std::string> local_only;
  SyncStreamFilter filter;
  uint64_t acked = 0;
  uint64_t next_seq = 1;
  WallClock clock;
};

// Copies everything in one go under the lock, so filter, acknowledged number and next number
// belong together and the builders can work without it.
StreamView stream_view(engine::Store& store, const std::optional<std::string>& partition) {
  StreamView view;
  store.with_sync_state([&](engine::SyncState& state) {
    auto* s = dynamic_cast<JournalSyncState*>(&state);
    if (!s) return;
    view.on = true;
    view.local_only = s->meta.local_only;
    view.next_seq = s->next_seq;
    view.clock = s->clock;
    if (partition) {
      view.filter.shared_partition = *partition;
      auto found = s->meta.shared.find(*partition);
      view.acked = found == s->meta.shared.end() ? 0 : found->second.acked;
    } else {
      for (const auto& [id, shared] : s->meta.shared) view.filter.excluded.insert(id);
      view.acked = s->meta.personal_acked;
    }
  });
  return view;
}

}  // namespace

// Builds the operation from the record as it is now: a live memory gives a Create, a deleted one a
// Tombstone, and anything the stream may not carry gives an empty answer.
EngineResult<std::optional<SyncOp>> sync_op_for_key(const engine::Store& store, records::JournalKind kind,
                                                    const ObjectKey& key, uint64_t t, const SyncStreamFilter& filter,
                                                    const std::set<std::string>& local_only, uint64_t now_ms) {
  if (kind == records::JournalKind::kPartition) return partition_op(store, key, t, filter, local_only);

  const std::optional<store::IndexEntry> entry = store.find_entry(key);
  if (!entry || entry->record_type != store::record_type::kMemory) return std::optional<SyncOp>();
  TQ_ASSIGN_OR_RETURN(store::Record record, store.read_record(*entry));
  const store::DataBody* data = store::as_data(record.body);
  if (!data) {
    // Without a data body the partition cannot be read, so the tombstone goes only to the personal
    // stream, and only when no partition is kept local. now_ms is its deletion time, as the body
    // supplies none.
    if (entry->deleted && filter.personal() && local_only.empty())
      return std::optional<SyncOp>(SyncOp{SyncOp::Tombstone{key.to_string(), now_ms}});
    return std::optional<SyncOp>();
  }
  // Connector content never travels.
  if (data->find(SectionKind::Provenance)) return std::optional<SyncOp>();
  const std::optional<uint64_t>& deleted_at = data->header.deleted_at;
  if (deleted_at && data->sections.empty() && entry->deleted) {
    // A deletion time ahead of now_ms counts as age 0; plain unsigned subtraction, say 1000 -
    // 1500, would wrap to a huge age and drop the tombstone.
    const uint64_t age = now_ms > *deleted_at ? now_ms - *deleted_at : 0;
    if (age >= kTombstoneTravelMs && !filter.every_tombstone) return std::optional<SyncOp>();
  }
  const ObjectKey partition = engine::decode_partition_section(data->sections);
  const std::string partition_text = partition.to_string();
  if (local_only.contains(partition_text) || !filter.passes(partition_text)) return std::optional<SyncOp>();
  if (!entry->deleted && !data->header.deleted)
    return std::optional<SyncOp>(SyncOp{create_from(store, key, t, *data, partition)});
  return std::optional<SyncOp>(SyncOp{SyncOp::Tombstone{key.to_string(), deleted_at.value_or(now_ms)}});
}

namespace {

// A journaled key to build an operation for.
struct KeyToSend {
  records::JournalKind kind;
  ObjectKey key;
  uint64_t t;
};

// Keys a piece of the build takes at least: below that a piece costs more
// to hand out than its reads.
constexpr size_t kKeysPerPiece = 64;

// The operations of the keys, in the keys' order, built on the store's
// worker threads: each reads one record and encodes it, and nothing they
// read changes under the caller's hold. The answer is what one thread
// gives: the first failure in key order, or every operation in order.
EngineResult<std::vector<SyncOp>> ops_for_keys(const engine::Store& store, const std::vector<KeyToSend>& keys,
                                               const SyncStreamFilter& filter, const std::set<std::string>& local_only,
                                               uint64_t now) {
  std::vector<SyncOp> ops;
  if (keys.empty()) return ops;
  workers::WorkerPool& pool = *store.environment().workers;
  const size_t pieces = pool.pieces_for(keys.size(), kKeysPerPiece);
  // Each piece writes only its own slots here and in failed, so the workers need no lock.
  std::vector<std::optional<SyncOp>> built(keys.size());
  std::vector<std::optional<EngineError>> failed(pieces);
  pool.run(pieces, [&](size_t piece) {
    // 200 keys in 3 pieces split at 66 and 133. Each end equals the next piece's start, so no key
    // is missed or built twice.
    const size_t end = keys.size() * (piece + 1) / pieces;
    for (size_t i = keys.size() * piece / pieces; i < end; ++i) {
      auto op = sync_op_for_key(store, keys[i].kind, keys[i].key, keys[i].t, filter, local_only, now);
      if (!op.ok()) {
        failed[piece] = std::move(op).error();
        return;
      }
      built[i] = std::move(*op);
    }
  });
  // Pieces cover ascending ranges and each stops at its first failure, so the first error found
  // here is the first in key order.
  for (std::optional<EngineError>& error : failed)
    if (error) return make_err(std::move(*error));
  ops.reserve(keys.size());
  for (std::optional<SyncOp>& op : built)
    if (op) ops.push_back(std::move(*op));
  return ops;
}

}  // namespace

// Collapses the journal lines after the start into one operation per kind and id, at most max_ids
// of them. With sync off the batch is empty and upto stays at after.
EngineResult<SyncBatch> pending_sync_batch(engine::Store& store, const std::optional<std::string>& partition,
                                           uint64_t after, size_t max_ids) {
  SyncBatch batch;
  batch.upto = after;
  StreamView view = stream_view(store, partition);
  if (!view.on) return batch;

  // Lines already acknowledged are not sent again, even when the caller asks from further back.
  const uint64_t start = std::max(after, view.acked);
  batch.upto = start;
  struct Taken {
    records::JournalKind kind;
    std::string id;
    uint64_t t;
  };
  std::vector<Taken> taken;
  std::map<std::pair<records::JournalKind, std::string>, size_t> seen;
  with_journal_state(store, [&](JournalSyncState& s) {
    for (const JournalLine& line : s.lines) {
      if (line.s <= start) continue;
      auto found = seen.find({line.k, line.id});
      if (found != seen.end()) {
        taken[found->second].t = std::max(taken[found->second].t, line.t);
      } else {
        if (taken.size() >= max_ids) {
          batch.more = true;
          break;
        }
        seen.emplace(std::make_pair(line.k, line.id), taken.size());
        taken.push_back({line.k, line.id, line.t});
      }
      // Not reached after the break, so the line that did not fit is still above upto. This relies
      // on the lines standing in rising order of s.
      batch.upto = line.s;
    }
  });

  std::vector<KeyToSend> keys;
  keys.reserve(taken.size());
  for (const Taken& entry : taken) {
    auto key = parse_sync_key(entry.id);
    if (key.ok()) keys.push_back(KeyToSend{entry.kind, *key, entry.t});
  }
  // The filter can leave fewer operations than keys, even none, while upto still moves; progress
  // shows in upto, not in the number of operations.
  TQ_ASSIGN_OR_RETURN(batch.ops, ops_for_keys(store, keys, view.filter, view.local_only, view.clock()));
  return batch;
}

// Walks the store's keys instead of the journal, so records without a journal line are included;
// unlike pending_sync_batch, it reports sync off as an error.
EngineResult<std::pair<std::vector<SyncOp>, uint64_t>> all_sync_ops(engine::Store& store,
                                                                   const std::optional<std::string>& partition) {
  StreamView view = stream_view(store, partition);
  if (!view.on) return make_err(sync_not_enabled());
  view.filter.every_tombstone = true;
  // The last number given out, 0 when next_seq is still 1. It is copied before the keys are
  // listed, so a later change lies above it and is left to the following batches.
  const uint64_t upto = view.next_seq - 1;

  // Partitions go first and the order is kept, so a receiver can have their names before a create
  // would need a "synced" one made up.
  const std::vector<ObjectKey> partitions = store.keys_of_type(store::record_type::kPartition, false);
  const std::vector<ObjectKey> memories = store.keys_of_type(store::record_type::kMemory, true);

  std::vector<KeyToSend> keys;
  keys.reserve(partitions.size() + memories.size());
  const auto add = [&](records::JournalKind kind, const std::vector<ObjectKey>& of_kind,
                       const std::unordered_map<std::string, uint64_t>& times) {
    for (const ObjectKey& key : of_kind) {
      auto recorded = times.find(key.to_string());
      // 0 stands for no recorded time and loses to any recorded one when apply_partition compares.
      keys.push_back(KeyToSend{kind, key, recorded == times.end() ? 0 : recorded->second});
    }
  };
  // The recorded times are read where they are kept: a whole store's map of
  // them, copied, cost the round's thread more than the lookups.
  with_journal_state(store, [&](JournalSyncState& s) {
    add(records::JournalKind::kPartition, partitions, s.meta.partition_t);
    add(records::JournalKind::kMemory, memories, s.meta.key_t);
  });
  TQ_ASSIGN_OR_RETURN(std::vector<SyncOp> ops, ops_for_keys(store, keys, view.filter, view.local_only, view.clock()));
  return std::make_pair(std::move(ops), upto);
}

}  // namespace tq::sync
