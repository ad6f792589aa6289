// What the connector watcher, expand and the connector administration ask
// of the store: a file's current state, the pieces behind a source state
// record, embedding and committing a file's new pieces, and forgetting
// everything one connector ever wrote.
#include "engine/sources/connector_sources.h"

namespace tq::engine {

namespace {

// The pieces embedded whole through the store's embedder.
EngineResult<std::pair<std::vector<SourceChunk>, std::vector<std::vector<float>>>> embed_whole(
    const EmbedderHandle& embedder, const std::vector<SourceChunk>& chunks) {
  std::vector<std::string> texts;
  texts.reserve(chunks.size());
  for (const SourceChunk& chunk : chunks) texts.push_back(chunk.text);
  std::vector<std::vector<float>> vectors;
  if (!texts.empty()) {
    TQ_ASSIGN_OR_RETURN(vectors, embedder.embed_documents(texts));
  }
  return std::make_pair(chunks, std::move(vectors));
}

}  // namespace

EngineResult<std::optional<SourceState>> ConnectorSources::state(std::string_view connector_id,
                                                             std::string_view source_uri) const {
  TQ_ASSIGN_OR_RETURN(auto records, state_records(connector_id, source_uri));
  return newest_record(records);
}

EngineResult<std::shared_ptr<const SourceStates>> ConnectorSources::states_of(std::string_view connector_id) const {
  // Callers hold the store, so no writer moves the stamp during the call.
  const store::IndexStamp stamp = change_stamp();
  {
    std::lock_guard lock(kept_states_mutex_);
    std::erase_if(kept_states_, [&](const auto& kept) { return kept.second.stamp != stamp; });
    if (auto it = kept_states_.find(std::string(connector_id)); it != kept_states_.end()) return it->second.states;
  }
  TQ_ASSIGN_OR_RETURN(SourceStates read, read_states_of(connector_id));
  auto states = std::make_shared<const SourceStates>(std::move(read));
  std::lock_guard lock(kept_states_mutex_);
  kept_states_.insert_or_assign(std::string(connector_id), KeptStates{stamp, states});
  return states;
}

EngineResult<SourceStates> ConnectorSources::read_states_of(std::string_view connector_id) const {
  SourceStates states;
  // Sources with a record whose state was never decoded, read after the
  // catalogue's mutex is let go.
  std::vector<SourceKeyList> unread;
  with_state_catalogue([&](SourceCatalogue& catalogue) {
    fold_catalogue<SyncSourceProvenance>(catalogue, state_sources_);
    states.reserve(state_sources_.size());
    for (auto& [name, list] : state_sources_) {
      if (list.connector_id != connector_id) continue;
      if (!newest_remembered_state(list, states)) unread.push_back(list);
    }
  });
  for (const SourceKeyList& list : unread) {
    TQ_ASSIGN_OR_RETURN(auto records, checked_state_records(connector_id, list.source_uri, list.keys,
                                                            StateRead::kRememberedOrRead));
    if (std::optional<SourceState> newest = newest_record(records)) states.insert_or_assign(list.source_uri, std::move(*newest));
  }
  return states;
}

// What checked_state_records and newest_record answer together, from the
// memo alone and with one index lookup per key: the list pruned of keys
// that stopped being live, and the source's current state added to
// `states` when it has one. False, with nothing added, when a live record's
// state was never decoded.
bool ConnectorSources::newest_remembered_state(SourceKeyList& list, SourceStates& states) const {
  const store::KeyIndex& index = store_.key_index();
  std::optional<SourceState> newest;
  uint64_t newest_lsn = 0;
  bool user_deleted = false;
  bool all_known = true;
  size_t kept = 0;
  for (size_t i = 0; i < list.keys.size(); ++i) {
    const ObjectKey key = list.keys[i];
    const std::optional<store::IndexEntry> entry = index.get(key);
    if (!entry || entry->deleted || entry->record_type != store::record_type::kSource) continue;
    list.keys[kept++] = key;
    if (!all_known) continue;
    all_known = states_.visit(entry->segment_id, entry->offset, [&](const SourceStateMemo::Value& state) {
      if (!state || state->connector_id != list.connector_id || state->source_uri != list.source_uri) return;
      user_deleted = user_deleted || state->user_deleted;
      if (!newest || entry->lsn > newest_lsn || (entry->lsn == newest_lsn && key > newest->key)) {
        newest = SourceState{key, *state};
        newest_lsn = entry->lsn;
      }
    });
  }
  list.keys.resize(kept);
  if (!all_known) return false;
  if (newest) {
    newest->state.user_deleted = user_deleted;
    states.insert_or_assign(list.source_uri, std::move(*newest));
  }
  return true;
}

EngineResult<std::vector<ObjectKey>> ConnectorSources::chunks_of_state_record(const ObjectKey& key) const {
  const std::optional<store::IndexEntry> entry = store_.key_index().get(key);
  if (!entry || entry->deleted || entry->record_type != store::record_type::kSource) return std::vector<ObjectKey>();
  TQ_ASSIGN_OR_RETURN(std::optional<SyncSourceProvenance> state, state_at(entry->segment_id, entry->offset));
  if (!state) return std::vector<ObjectKey>();
  return chunk_keys(state->connector_id, state->source_uri);
}

EngineResult<SourceCommitResult> ConnectorSources::embed_and_commit(const std::vector<SourceChunk>& chunks,
                                                                const SourceFileDescriptor& file,
                                                                const SourceChunkEmbedding& embed) {
  auto embedded = embed ? embed(*store_.embedder(), chunks) : embed_whole(*store_.embedder(), chunks);
  if (!embedded.ok()) return make_err(std::move(embedded).error());
  auto [pieces, vectors] = std::move(embedded).value();

  SourceCommitRequest request;
  request.connector_id = file.connector_id;
  request.source_uri = file.source_uri;
  request.chunks = std::move(pieces);
  request.embeddings = std::move(vectors);
  request.state = file.state;
  request.partition = file.partition;
  request.branch = file.branch;
  request.looks_like_injection = file.looks_like_injection;
  return commit_chunks(std::move(request));
}

EngineResult<uint64_t> ConnectorSources::forget_connector(std::string_view connector_id) {
  std::vector<std::pair<ObjectKey, uint8_t>> selected;
  for (const auto& [key, entry] : store_.key_index().entries()) {
    if (entry.deleted) continue;
    const bool piece = entry.record_type == store::record_type::kMemory;
    if (!piece && entry.record_type != store::record_type::kSource) continue;
    auto record = store_.read_record(entry);
    bool chosen = false;
    if (!record.ok()) {
      // Its bytes are gone, but a catalogue built earlier may still know
      // whose it was.
      chosen = catalogue_owner(piece ? SourceCatalogueKind::Pieces : SourceCatalogueKind::SourceRecords, key) ==
               connector_id;
    } else if (const store::DataBody* body = store::as_data(record->body)) {
      if (piece) {
        auto source = decode_chunk_provenance_section(body->sections);
        chosen = source && source->connector_id == connector_id;
      } else {
        auto state = decode_source_provenance_section(body->sections);
        chosen = state && state->connector_id == connector_id;
      }
    }
    if (chosen) selected.emplace_back(key, entry.record_type);
  }
  if (selected.empty()) return uint64_t{0};

  store::GroupBuilder group;
  for (const auto& [key, record_type] : selected)
    TQ_TRY(store_.add_tombstone(group, record_type, key));
  TQ_TRY(store_.commit(std::move(group)));
  return static_cast<uint64_t>(selected.size());
}

}  // namespace tq::engine
