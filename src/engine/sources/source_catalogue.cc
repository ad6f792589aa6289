// The two source catalogues: which chunk records and which source state
// records belong to a connector source. Each is built on its first lookup
// after open and then kept current from the keys written since, so a lookup
// costs the new keys plus the records of one source rather than a scan of
// the whole key index. Lists are only hints: every key is checked against
// the key index and its own record before it is returned.
#include <algorithm>
#include <type_traits>
#include <unordered_set>

#include "engine/payload_documents.h"
#include "engine/sources/connector_sources.h"
#include "engine/sources/source_state_choice.h"
#include "store/segment_reader.h"

namespace tq::engine {

std::string source_list_key(std::string_view connector_id, std::string_view source_uri) {
  std::string key = std::to_string(connector_id.size());
  key += ':';
  key += connector_id;
  key += source_uri;
  return key;
}

namespace {

// What each catalogue lists: its record type and the document that names a
// record's source.
template <typename Provenance>
struct CatalogueTraits;

template <>
struct CatalogueTraits<ChunkProvenance> {
  static constexpr uint8_t kRecordType = store::record_type::kMemory;
  static auto parse(std::span<const uint8_t> bytes) { return parse_chunk_provenance(bytes); }
};

template <>
struct CatalogueTraits<SyncSourceProvenance> {
  static constexpr uint8_t kRecordType = store::record_type::kSource;
  static auto parse(std::span<const uint8_t> bytes) { return parse_source_provenance(bytes); }
};

bool is_live_of_type(const std::optional<store::IndexEntry>& entry, uint8_t record_type) {
  return entry && !entry->deleted && entry->record_type == record_type;
}

}  // namespace

EngineResult<std::optional<std::vector<uint8_t>>> ConnectorSources::read_provenance_payload(uint64_t segment_id,
                                                                                 uint64_t offset) const {
  TQ_ASSIGN_OR_RETURN(store::Record record, store::read_record_at(store_.dir(), segment_id, offset, store_.dictionaries(), store_.file_system()));
  const store::DataBody* body = store::as_data(record.body);
  if (!body) return std::optional<std::vector<uint8_t>>();
  const store::Section* section = first_section(body->sections, SectionKind::Provenance);
  if (!section) return std::optional<std::vector<uint8_t>>();
  return std::optional<std::vector<uint8_t>>(section->bytes);
}

EngineResult<std::optional<SyncSourceProvenance>> ConnectorSources::state_at(uint64_t segment_id, uint64_t offset) const {
  // The read always happens, so a record damaged since it was first read
  // still fails here; only the decoding is answered from memory.
  TQ_ASSIGN_OR_RETURN(store::SegmentRecord read, store::read_segment_bytes(store_.dir(), segment_id, offset, store_.file_system()));
  if (std::optional<SourceStateMemo::Value> known = states_.find(segment_id, offset)) return std::move(*known);
  TQ_ASSIGN_OR_RETURN(read.record.body, store::decode_sections(std::move(read.record.body), store_.dictionaries()));
  const store::DataBody* body = store::as_data(read.record.body);
  std::optional<SyncSourceProvenance> state;
  if (body) state = decode_source_provenance_section(body->sections);
  states_.remember(segment_id, offset, state);
  return state;
}

// Brings the chosen catalogue up to date: built on its first use, then the
// keys written since folded in. Runs under the catalogue's mutex.
template <typename Provenance>
void ConnectorSources::fold_catalogue(SourceCatalogue& catalogue, SourceKeyLists& lists) const {
  using Traits = CatalogueTraits<Provenance>;

  // The source a live record of the catalogue's type names; none when it
  // cannot be read or names none.
  auto source_of = [&](const store::IndexEntry& entry) -> std::optional<Provenance> {
    if constexpr (std::is_same_v<Provenance, SyncSourceProvenance>) {
      // A state this process wrote or decoded already names its source.
      std::optional<Provenance> known;
      if (states_.visit(entry.segment_id, entry.offset, [&](const SourceStateMemo::Value& state) { known = state; }))
        return known;
    }
    auto payload = read_provenance_payload(entry.segment_id, entry.offset);
    if (!payload.ok() || !payload->has_value()) return std::nullopt;
    auto parsed = Traits::parse(**payload);
    if (!parsed.ok()) return std::nullopt;
    return std::move(parsed).value();
  };
  auto list_of = [&](const Provenance& source) -> SourceKeyList& {
    SourceKeyList& list = lists[source_list_key(source.connector_id, source.source_uri)];
    if (list.keys.empty()) {
      list.connector_id = source.connector_id;
      list.source_uri = source.source_uri;
    }
    return list;
  };

  if (!catalogue.built) {
    lists.clear();
    for (const auto& [key, entry] : store_.key_index().entries()) {
      if (entry.deleted || entry.record_type != Traits::kRecordType) continue;
      if (auto source = source_of(entry)) list_of(*source).keys.push_back(key);
    }
    catalogue.built = true;
    catalogue.written_since_build.clear();
    return;
  }
  std::vector<ObjectKey> queued = std::move(catalogue.written_since_build);
  catalogue.written_since_build.clear();
  // A key written again (a rewrite in place) is listed once. The keys
  // already listed are looked up through a set, so folding the many pieces
  // of one large source costs their number, not its square.
  std::unordered_map<SourceKeyList*, std::unordered_set<ObjectKey, ObjectKeyHash>> listed;
  for (const ObjectKey& key : queued) {
    const std::optional<store::IndexEntry> entry = store_.key_index().get(key);
    if (!is_live_of_type(entry, Traits::kRecordType)) continue;
    auto source = source_of(*entry);
    if (!source) continue;
    SourceKeyList& list = list_of(*source);
    auto [seen, first_time] = listed.try_emplace(&list);
    if (first_time) seen->second.insert(list.keys.begin(), list.keys.end());
    if (seen->second.insert(key).second) list.keys.push_back(key);
  }
}

// Drops the keys of a list that stopped being live.
template <typename Provenance>
void ConnectorSources::prune_list(SourceKeyList& list) const {
  std::erase_if(list.keys, [&](const ObjectKey& key) {
    return !is_live_of_type(store_.key_index().get(key), CatalogueTraits<Provenance>::kRecordType);
  });
}

// Brings the chosen catalogue up to date, prunes the asked source's list of
// keys that stopped being live, and copies that list. Runs under the
// catalogue's mutex; the caller re-checks the copies without it.
template <typename Provenance>
std::vector<ObjectKey> ConnectorSources::catalogue_candidates(SourceCatalogueKind which, std::string_view connector_id,
                                                   std::string_view source_uri) const {
  SourceKeyLists& lists = which == SourceCatalogueKind::Pieces ? chunk_sources_ : state_sources_;
  std::vector<ObjectKey> candidates;
  auto update = [&](SourceCatalogue& catalogue) {
    fold_catalogue<Provenance>(catalogue, lists);
    auto it = lists.find(source_list_key(connector_id, source_uri));
    if (it == lists.end()) return;
    prune_list<Provenance>(it->second);
    candidates = it->second.keys;
  };
  if (which == SourceCatalogueKind::Pieces)
    with_chunk_catalogue(update);
  else
    with_state_catalogue(update);
  return candidates;
}

EngineResult<std::vector<ObjectKey>> ConnectorSources::chunk_keys(std::string_view connector_id,
                                                              std::string_view source_uri) const {
  std::vector<ObjectKey> kept;
  TQ_TRY(visit_chunk_records(connector_id, source_uri,
                             [&](const ObjectKey& key, const store::IndexEntry&, EngineResult<store::Record>&) {
                               kept.push_back(key);
                               return EngineStatus();
                             }));
  return kept;
}

EngineStatus ConnectorSources::visit_chunk_records(std::string_view connector_id, std::string_view source_uri,
                                                   const ChunkRecordVisit& visit,
                                                   const SettledPiece& settled) const {
  const std::vector<ObjectKey> candidates =
      catalogue_candidates<ChunkProvenance>(SourceCatalogueKind::Pieces, connector_id, source_uri);
  for (const ObjectKey& key : candidates) {
    const std::optional<store::IndexEntry> entry = store_.key_index().get(key);
    if (!is_live_of_type(entry, store::record_type::kMemory)) continue;
    if (settled && settled(*entry)) continue;
    EngineResult<store::Record> record = store_.read_record(*entry);
    // A piece whose bytes cannot be read now still belongs to its source:
    // dropping it would leave it behind when the source is replaced.
    if (record.ok()) {
      const store::DataBody* body = store::as_data(record->body);
      const store::Section* section = body ? first_section(body->sections, SectionKind::Provenance) : nullptr;
      if (!section) continue;
      auto source = parse_chunk_provenance(section->bytes);
      if (!source.ok() || source->connector_id != connector_id || source->source_uri != source_uri) continue;
    }
    TQ_TRY(visit(key, *entry, record));
  }
  return {};
}

EngineResult<std::vector<SourceState>> ConnectorSources::state_records(std::string_view connector_id,
                                                                   std::string_view source_uri) const {
  return checked_state_records(
      connector_id, source_uri,
      catalogue_candidates<SyncSourceProvenance>(SourceCatalogueKind::SourceRecords, connector_id, source_uri),
      StateRead::kReadAgain);
}

EngineResult<std::vector<SourceState>> ConnectorSources::checked_state_records(std::string_view connector_id,
                                                                           std::string_view source_uri,
                                                                           const std::vector<ObjectKey>& candidates,
                                                                           StateRead read) const {
  std::vector<SourceState> kept;
  for (const ObjectKey& key : candidates) {
    const std::optional<store::IndexEntry> entry = store_.key_index().get(key);
    if (!is_live_of_type(entry, store::record_type::kSource)) continue;
    std::optional<SourceStateMemo::Value> known;
    if (read == StateRead::kRememberedOrRead) known = states_.find(entry->segment_id, entry->offset);
    if (!known) {
      TQ_ASSIGN_OR_RETURN(known, state_at(entry->segment_id, entry->offset));
    }
    std::optional<SyncSourceProvenance>& state = *known;
    if (state && state->connector_id == connector_id && state->source_uri == source_uri)
      kept.push_back(SourceState{key, std::move(*state)});
  }
  return kept;
}

std::optional<std::string> ConnectorSources::catalogue_owner(SourceCatalogueKind which, const ObjectKey& key) const {
  const SourceKeyLists& lists = which == SourceCatalogueKind::Pieces ? chunk_sources_ : state_sources_;
  std::optional<std::string> owner;
  auto look = [&](SourceCatalogue& catalogue) {
    if (!catalogue.built) return;
    for (const auto& [name, list] : lists) {
      if (std::find(list.keys.begin(), list.keys.end(), key) != list.keys.end()) {
        owner = list.connector_id;
        return;
      }
    }
  };
  if (which == SourceCatalogueKind::Pieces)
    with_chunk_catalogue(look);
  else
    with_state_catalogue(look);
  return owner;
}

std::optional<SourceState> ConnectorSources::newest_record(const std::vector<SourceState>& records) const {
  return newest_source_state(store_.key_index(), records);
}

void ConnectorSources::with_chunk_catalogue(const std::function<void(SourceCatalogue&)>& fn) const {
  std::lock_guard guard(chunk_mutex_);
  fn(chunk_catalogue_);
}

void ConnectorSources::with_state_catalogue(const std::function<void(SourceCatalogue&)>& fn) const {
  std::lock_guard guard(state_mutex_);
  fn(state_catalogue_);
}

void ConnectorSources::note_written(uint8_t record_type, const ObjectKey& key) {
  if (record_type == store::record_type::kMemory) {
    std::lock_guard guard(chunk_mutex_);
    if (chunk_catalogue_.built) chunk_catalogue_.written_since_build.push_back(key);
  } else if (record_type == store::record_type::kSource) {
    std::lock_guard guard(state_mutex_);
    if (state_catalogue_.built) state_catalogue_.written_since_build.push_back(key);
  }
}

}  // namespace tq::engine
