// The forget tool's entry: decides whether a key stands alone, is a piece of
// a memory saved in pieces (every piece goes) or was read from a connector
// source (the whole source goes, and stays forgotten across rescans), and
// runs the mode for the rest.
#include "engine/forget_tombstone.h"
#include "engine/store.h"

namespace tq::engine {

namespace {

// The index reported for a piece whose group section cannot be read.
constexpr uint32_t kUnknownPieceIndex = 0xFFFFFFFF;

}  // namespace

// What the key belongs to outranks the mode: for a connector piece or a piece of a group, Revert
// and Chain are ignored and the whole source or group goes. The mode is looked at once both have
// been ruled out.
EngineResult<ForgetOutcome> Store::forget_keys(const ObjectKey& key, ForgetMode mode) {
  const std::optional<store::IndexEntry> entry = key_index_.get(key);
  if (!entry || entry->deleted || entry->record_type == store::record_type::kPartition)
    return ForgetOutcome{ForgetNotFound{}};
  // With sync on, the partition of the key's own record must be writable before any forgetting
  // starts. A record without a data body skips this test.
  if (sync_on()) {
    TQ_ASSIGN_OR_RETURN(store::Record record, read_record(*entry));
    if (const store::DataBody* body = store::as_data(record.body))
      TQ_TRY(ensure_partition_writable(decode_partition_section(body->sections)));
  }
  TQ_ASSIGN_OR_RETURN(std::optional<MemoryObject> object, load_object(key));
  if (object && object->provenance)
    return forget_connector_source(object->provenance->connector_id, object->provenance->source_uri);

  TQ_ASSIGN_OR_RETURN(std::optional<GroupPieceKeys> group, group_piece_keys(key));
  if (group) return forget_group_pieces(group->piece_keys, group->partition, group->ambiguity);

  switch (mode) {
    case ForgetMode::Revert:
      return revert_supersede(key, entry->record_type, object);
    case ForgetMode::Chain:
      return forget_chain(key);
    case ForgetMode::Object:
      break;
  }
  return tombstone_key(key, entry->record_type);
}

// Splits the pieces into those to forget and those left alone, stages the first in one group and
// commits it once. Pieces left alone are reported as ambiguity candidates and do not fail the
// call.
EngineResult<ForgetOutcome> Store::forget_group_pieces(const std::vector<ObjectKey>& piece_keys,
                                                       const ObjectKey& group_partition,
                                                       std::optional<GroupAmbiguity> ambiguity) {
  std::vector<ObjectKey> to_forget;
  std::vector<MemoryGroupCandidate> left_alone;
  for (const ObjectKey& piece : piece_keys) {
    if (sync_on()) {
      const std::optional<ObjectKey> partition = partition_of_key(piece);
      // A piece in group_partition, or one whose partition is not found, is not tested here and
      // goes on to to_forget.
      if (partition && *partition != group_partition && !ensure_partition_writable(*partition).ok()) {
        // A piece moved into a partition this computer may only read.
        if (const std::optional<store::IndexEntry> entry = key_index_.get(piece)) {
          // Keeps the unknown value when the record, its data body or its group section cannot be
          // had; the piece is still reported, and the read error does not end the forget.
          uint32_t index = kUnknownPieceIndex;
          if (auto record = read_record(*entry); record.ok())
            if (const store::DataBody* body = store::as_data(record->body))
              if (auto group = decode_memory_group_section(body->sections)) index = group->index;
          left_alone.push_back(MemoryGroupCandidate{piece, index, entry->lsn, *partition});
        }
        continue;
      }
    }
    to_forget.push_back(piece);
  }

  store::GroupBuilder group;
  std::vector<ObjectKey> journal_keys;
  // An error returns before the commit below, so one piece that cannot be staged leaves the whole
  // group unforgotten.
  for (const ObjectKey& piece : to_forget)
    TQ_TRY(add_forget_to_group(group, store::record_type::kMemory, piece, /*allow_unreadable=*/false, &journal_keys));
  // When all pieces were left alone nothing was staged: the commit is skipped and the outcome
  // carries an empty key list.
  if (!group.empty()) TQ_TRY(commit_forget_group(std::move(group), journal_keys));

  if (!left_alone.empty()) {
    // The caller may already have passed candidates; the pieces left alone are appended after
    // them.
    if (!ambiguity) ambiguity.emplace();
    ambiguity->candidates.insert(ambiguity->candidates.end(), left_alone.begin(), left_alone.end());
  }
  // An ambiguity without candidates is reported as none.
  if (ambiguity && ambiguity->candidates.empty()) ambiguity.reset();
  return ForgetOutcome{Forgotten{std::move(to_forget), std::nullopt, std::move(ambiguity)}};
}

// Puts the forgetting of the pieces and the user_deleted marks into one group, so a single commit
// carries both and neither is committed without the other.
EngineResult<ForgetOutcome> Store::forget_connector_source(const std::string& connector_id,
                                                           const std::string& source_uri) {
  TQ_ASSIGN_OR_RETURN(std::vector<ObjectKey> pieces, sources_.chunk_keys(connector_id, source_uri));
  TQ_ASSIGN_OR_RETURN(std::vector<SourceState> records, sources_.state_records(connector_id, source_uri));
  // The newest record decides whether the source is known and gives the key in the outcome.
  // Without a state record the source counts as not found, even if pieces were listed.
  const std::optional<SourceState> current = sources_.newest_record(records);
  if (!current) return ForgetOutcome{ForgetNotFound{}};

  store::GroupBuilder group;
  // Unlike forget_group_pieces, this allows unreadable pieces and collects no journal keys.
  for (const ObjectKey& piece : pieces)
    TQ_TRY(add_forget_to_group(group, store::record_type::kMemory, piece, /*allow_unreadable=*/true));
  std::vector<PendingRecord> marks;
  // All state records of the source are marked, not just the newest, and under their own keys. The
  // hash, status and error are carried over, so the mark changes user_deleted without losing them.
  for (const SourceState& record : records) {
    SyncSourceProvenance forgotten;
    forgotten.connector_id = record.state.connector_id;
    forgotten.source_uri = record.state.source_uri;
    forgotten.content_hash = record.state.content_hash;
    forgotten.ingest_status = record.state.ingest_status;
    forgotten.error = record.state.error;
    forgotten.user_deleted = true;
    build_source_state_record(marks, record.key, forgotten);
  }
  for (PendingRecord& mark : marks) group.add(mark.record_type, mark.key, std::move(mark.body));
  // Connector content is never journaled: the connector owns it.
  TQ_TRY(commit_forget_group(std::move(group), {}));
  return ForgetOutcome{ConnectorSourceForgotten{connector_id, source_uri, std::move(pieces), current->key}};
}

}  // namespace tq::engine
