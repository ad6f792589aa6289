// The writes of connector source files, each one write group: a file's new
// pieces with the tombstones of its previous pieces and state, the forgets
// of a file's pieces (with or without its state), refreshed file sizes and
// times, and a file's pieces moved to another branch or partition.
// Connector content is local to this computer, so nothing here is
// journaled for sync.
#include <algorithm>
#include <cstdlib>

#include "base/log.h"
#include "base/text.h"
#include "engine/sources/connector_sources.h"

namespace tq::engine {

using EK = EngineError::Kind;

EngineResult<uint64_t> ConnectorSources::tombstone_keys(const std::vector<ObjectKey>& chunk_keys,
                                                    const std::vector<ObjectKey>& state_keys) {
  if (chunk_keys.empty() && state_keys.empty()) return uint64_t{0};
  store::GroupBuilder group;
  for (const ObjectKey& key : chunk_keys)
    TQ_TRY(store_.add_tombstone(group, store::record_type::kMemory, key));
  for (const ObjectKey& key : state_keys)
    TQ_TRY(store_.add_tombstone(group, store::record_type::kSource, key));
  TQ_ASSIGN_OR_RETURN(store::CommitOutcome outcome, store_.commit(std::move(group)));
  return static_cast<uint64_t>(outcome.locations.size());
}

namespace {

// Provenance is JSON text, which holds UTF-8 alone: a name written as raw
// bytes would read back as no provenance at all, and the file's pieces as
// nobody's memory that no rescan, removal or forget of the connector finds.
EngineStatus check_provenance_readable(const SourceCommitRequest& request) {
  const SyncSourceProvenance& state = request.state;
  const std::string_view texts[] = {request.connector_id, request.source_uri,  state.connector_id,
                                    state.source_uri,     state.content_hash, state.ingest_status,
                                    state.error ? std::string_view(*state.error) : std::string_view()};
  for (std::string_view text : texts) {
    if (base::is_valid_utf8(text)) continue;
    return make_err(EngineError::io(IoError(
        IoErrorKind::InvalidInput, base::displayable_text(request.source_uri) + " of connector " +
                                       base::displayable_text(request.connector_id) +
                                       ": its provenance holds bytes that are not UTF-8 and could not be read back; "
                                       "not stored")));
  }
  return {};
}

}  // namespace

EngineResult<SourceCommitResult> ConnectorSources::commit_chunks(SourceCommitRequest request) {
  TQ_TRY(check_provenance_readable(request));
  if (request.chunks.size() != request.embeddings.size()) {
    return make_err(EngineError(EK::Embedding, "commit_source_chunks_with_partition: " +
                                                   std::to_string(request.chunks.size()) + " chunk(s) but " +
                                                   std::to_string(request.embeddings.size()) +
                                                   " embedding(s); refusing to commit a mismatched batch"));
  }
  // A vector the indexes would refuse is refused before anything is written,
  // so a file is never left committed but unfindable by its vectors.
  for (const std::vector<float>& embedding : request.embeddings) TQ_TRY(store_.check_embedding(embedding));

  TQ_ASSIGN_OR_RETURN(std::vector<ObjectKey> old_chunks, chunk_keys(request.connector_id, request.source_uri));
  TQ_ASSIGN_OR_RETURN(auto old_states, state_records(request.connector_id, request.source_uri));

  store::GroupBuilder group;
  for (const ObjectKey& key : old_chunks)
    TQ_TRY(store_.add_tombstone(group, store::record_type::kMemory, key));
  for (const SourceState& old : old_states)
    TQ_TRY(store_.add_tombstone(group, store::record_type::kSource, old.key));

  const ObjectKey partition = request.partition ? *request.partition : store_.current_partition().value_or(ObjectKey{});
  const std::optional<std::string> branch = request.branch.as_optional();
  const ChunkProvenance source{request.state.connector_id, request.state.source_uri};

  SourceCommitResult result;
  std::vector<PendingRecord> pending;
  pending.reserve(request.chunks.size() + 1);
  for (size_t i = 0; i < request.chunks.size(); ++i) {
    const ObjectKey key = store_.next_key();
    build_chunk_record(pending, request.chunks[i], request.embeddings[i], source, partition, key, branch,
                       request.looks_like_injection);
    result.chunk_keys.push_back(key);
  }
  result.source_state_key = store_.next_key();
  build_source_state_record(pending, result.source_state_key, request.state);
  const std::vector<WrittenState> written = written_states(pending);
  for (PendingRecord& record : pending) group.add(record.record_type, record.key, std::move(record.body));

  // The injection flag travels in each piece's header; the indexing after
  // the commit takes it from there.
  TQ_ASSIGN_OR_RETURN(store::CommitOutcome outcome, store_.commit(std::move(group)));
  remember_written_states(written, outcome);
  return result;
}

std::vector<ConnectorSources::WrittenState> ConnectorSources::written_states(const std::vector<PendingRecord>& records) {
  std::vector<WrittenState> written;
  for (const PendingRecord& record : records) {
    if (record.record_type != store::record_type::kSource) continue;
    written.push_back(WrittenState{record.key, decode_source_provenance_section(record.body.sections)});
  }
  return written;
}

void ConnectorSources::remember_written_states(const std::vector<WrittenState>& written,
                                               const store::CommitOutcome& outcome) {
  for (const WrittenState& state : written) {
    for (const store::MemberLocation& at : outcome.locations) {
      if (at.key != state.key || at.record_type != store::record_type::kSource || at.deleted) continue;
      states_.remember(at.segment_id, at.offset, state.decoded);
    }
  }
}

EngineResult<uint64_t> ConnectorSources::forget_chunks(std::string_view connector_id, std::string_view source_uri) {
  TQ_ASSIGN_OR_RETURN(std::vector<ObjectKey> chunks, chunk_keys(connector_id, source_uri));
  TQ_TRY(tombstone_keys(chunks, {}));
  return static_cast<uint64_t>(chunks.size());
}

EngineResult<uint64_t> ConnectorSources::forget(std::string_view connector_id, std::string_view source_uri) {
  TQ_ASSIGN_OR_RETURN(std::vector<ObjectKey> chunks, chunk_keys(connector_id, source_uri));
  TQ_ASSIGN_OR_RETURN(auto states, state_records(connector_id, source_uri));
  std::vector<ObjectKey> state_keys;
  for (const SourceState& state : states) state_keys.push_back(state.key);
  return tombstone_keys(chunks, state_keys);
}

EngineResult<uint64_t> ConnectorSources::refresh_file_stats(std::string_view connector_id,
                                                        const std::vector<FileStatsItem>& items) {
  store::GroupBuilder group;
  std::vector<WrittenState> written;
  for (const FileStatsItem& item : items) {
    TQ_ASSIGN_OR_RETURN(auto states, state_records(connector_id, item.source_uri));
    const std::optional<SourceState> current = newest_record(states);
    if (!current) continue;
    const SyncSourceProvenance& stored = current->state;
    if (stored.size && *stored.size == item.size && stored.mtime_ns && *stored.mtime_ns == item.mtime_ns) continue;
    SyncSourceProvenance refreshed = stored;
    refreshed.size = item.size;
    refreshed.mtime_ns = item.mtime_ns;
    std::vector<PendingRecord> pending;
    build_source_state_record(pending, current->key, refreshed);
    for (WrittenState& state : written_states(pending)) written.push_back(std::move(state));
    group.add(pending.front().record_type, pending.front().key, std::move(pending.front().body));
  }
  if (written.empty()) return uint64_t{0};
  TQ_ASSIGN_OR_RETURN(store::CommitOutcome outcome, store_.commit(std::move(group)));
  remember_written_states(written, outcome);
  return static_cast<uint64_t>(written.size());
}

EngineResult<uint64_t> ConnectorSources::reindex(std::string_view connector_id, std::string_view source_uri,
                                             const std::optional<std::string>& branch,
                                             const std::optional<ObjectKey>& partition) {
  const auto in_place = [&](const std::optional<std::string>& has_branch, const ObjectKey& has_partition) {
    return has_branch == branch && (!partition || has_partition == *partition);
  };
  // Each piece is read once: the read that confirms it belongs to the
  // source also gives the branch and partition it carries. A piece found
  // carrying these before, at the place it still lies, is not read again.
  const auto settled = [&](const store::IndexEntry& entry) {
    const std::optional<PieceScope> known = scopes_.find(entry.segment_id, entry.offset);
    return known && known->source_uri == source_uri && known->connector_id == connector_id &&
           in_place(known->branch, known->partition);
  };
  store::GroupBuilder group;
  TQ_TRY(visit_chunk_records(connector_id, source_uri,
                             [&](const ObjectKey& key, const store::IndexEntry& entry,
                                 EngineResult<store::Record>& read) -> EngineStatus {
    TQ_ASSIGN_OR_RETURN(store::Record record, std::move(read));
    const store::DataBody* body = store::as_data(record.body);
    if (!body) return {};
    const std::optional<std::string> has_branch = decode_branch_scope_section(body->sections);
    const ObjectKey has_partition = decode_partition_section(body->sections);
    if (in_place(has_branch, has_partition)) {
      scopes_.remember(entry.segment_id, entry.offset,
                       PieceScope{std::string(connector_id), std::string(source_uri), has_branch, has_partition});
      return {};
    }

    // The read expanded any dictionary-compressed section, so the copy is
    // written plain and its header says so.
    const ObjectKey target = partition.value_or(has_partition);
    store::DataBody moved;
    moved.header = body->header;
    moved.header.dict_id = 0;
    for (const store::Section& section : body->sections)
      if (section.kind != kind_byte(SectionKind::BranchScope) && section.kind != kind_byte(SectionKind::Partition))
        moved.sections.push_back(section);
    if (auto section = encode_partition_section(target)) moved.sections.push_back(std::move(*section));
    if (auto section = encode_branch_scope_section(branch)) moved.sections.push_back(std::move(*section));
    group.add(entry.record_type, key, std::move(moved));
    return {};
  }, settled));
  if (group.empty()) return uint64_t{0};
  const uint64_t rewritten = group.size();
  TQ_TRY(store_.commit(std::move(group)));
  return rewritten;
}

EngineResult<bool> ConnectorSources::resume(std::string_view connector_id, std::string_view source_uri) {
  TQ_ASSIGN_OR_RETURN(std::vector<SourceState> records, state_records(connector_id, source_uri));
  bool forgotten = false;
  for (const SourceState& record : records) forgotten = forgotten || record.state.user_deleted;
  if (!forgotten) return false;

  std::vector<PendingRecord> resumed;
  for (const SourceState& record : records) {
    SyncSourceProvenance state;
    state.connector_id = record.state.connector_id;
    state.source_uri = record.state.source_uri;
    state.ingest_status = record.state.ingest_status;
    // An empty hash makes the connector see the file as changed and read it.
    state.content_hash.clear();
    state.user_deleted = false;
    build_source_state_record(resumed, record.key, state);
  }
  store::GroupBuilder group;
  for (PendingRecord& record : resumed) group.add(record.record_type, record.key, std::move(record.body));
  TQ_TRY(store_.commit(std::move(group)));
  return true;
}

}  // namespace tq::engine
