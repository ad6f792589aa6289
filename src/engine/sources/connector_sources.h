// ConnectorSources: the connector content of one open store, a component the
// Store owns. Chunk records (type 1, with a ChunkProvenance) and source state
// records (type 2, with a SyncSourceProvenance) of connector source files,
// found through two catalogues of keys by source that are built on their
// first lookup after open and then kept current from the keys the Store's
// write path hands in, and a memo of decoded source states. Each catalogue
// has its own mutex and the memo its own, so reads need only the caller's
// shared hold of the store; commits and forgets need its exclusive hold and
// write through the Store's one write path, each at most one write group;
// whatever is refused before the commit leaves the store unchanged. It
// reaches the Store only through its SourceStore (source_store.h).
// Connector content is local to this computer and never journaled for sync.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/object_key.h"
#include "base/engine_error.h"
#include "engine/sources/source_state_memo.h"
#include "engine/sources/source_store.h"
#include "engine/sources/source_types.h"
#include "store/key_index.h"
#include "store/record.h"

namespace tq::engine {

// The upkeep part of a source catalogue: once it is built, keys written
// later are queued here for its next use to fold in.
struct SourceCatalogue {
  bool built = false;
  std::vector<ObjectKey> written_since_build;
};

class ConnectorSources {
 public:
  explicit ConnectorSources(SourceStore& store) : store_(store) {}
  ConnectorSources(const ConnectorSources&) = delete;
  ConnectorSources& operator=(const ConnectorSources&) = delete;

  // --- Reads ---------------------------------------------------------------

  // The file's state: the newest of its state records, user_deleted merged
  // over all of them.
  EngineResult<std::optional<SourceState>> state(std::string_view connector_id, std::string_view source_uri) const;
  // The state of every source of the connector that has one, by source URI,
  // each as state() answers it; one pass over the catalogue instead of a
  // lookup per file, and a record whose state was read before is answered
  // from memory without reading it again. A record that cannot be read
  // fails the whole answer. The answer is kept, shared and never changed,
  // while the key index's stamp holds: asked again with nothing written,
  // moved or dropped since, it costs a lookup.
  EngineResult<std::shared_ptr<const SourceStates>> states_of(std::string_view connector_id) const;
  // The store's key-index stamp now: two equal stamps mean nothing was
  // written, moved or dropped in between, so states read at the first still
  // hold at the second.
  store::IndexStamp change_stamp() const { return store_.key_index().change_stamp(); }
  // Expand of a source state record: its source's chunk keys; empty for any
  // other key.
  EngineResult<std::vector<ObjectKey>> chunks_of_state_record(const ObjectKey& key) const;
  // Listings and counts over every live source state record.
  EngineResult<std::set<std::string>> uris(std::string_view connector_id) const;
  EngineResult<std::vector<SourceKey>> forgotten() const;
  EngineResult<std::unordered_map<std::string, ConnectorSourceStats>> stats() const;

  // --- Writes --------------------------------------------------------------

  // A file's new pieces and state under fresh keys, with the tombstones of
  // its previous pieces and state records; refused when the pieces and
  // vectors differ in number or a vector does not fit this store.
  EngineResult<SourceCommitResult> commit_chunks(SourceCommitRequest request);
  // Embeds the pieces (through `embed`, else whole with the store's
  // embedder), then commits them as above.
  EngineResult<SourceCommitResult> embed_and_commit(const std::vector<SourceChunk>& chunks,
                                                    const SourceFileDescriptor& file,
                                                    const SourceChunkEmbedding& embed = {});
  // The file's pieces only (its state stays); the pieces found.
  EngineResult<uint64_t> forget_chunks(std::string_view connector_id, std::string_view source_uri);
  // The file's pieces and state records; the records tombstoned.
  EngineResult<uint64_t> forget(std::string_view connector_id, std::string_view source_uri);
  // Every live piece and state record of the connector; unreadable ones a
  // built catalogue names get bare tombstones.
  EngineResult<uint64_t> forget_connector(std::string_view connector_id);
  // Clears the user's forget of a source so the connector reads it again;
  // false (nothing written) when it was not forgotten.
  EngineResult<bool> resume(std::string_view connector_id, std::string_view source_uri);
  // Rewrites the current state of each file whose size or time differs
  // (or was never stored); the states written.
  EngineResult<uint64_t> refresh_file_stats(std::string_view connector_id, const std::vector<FileStatsItem>& items);
  // Brings a file's stored pieces in line with the branch and, when one is
  // given, the partition they belong in, without embedding them again:
  // rewrites the pieces that differ; the pieces rewritten.
  EngineResult<uint64_t> reindex(std::string_view connector_id, std::string_view source_uri,
                                 const std::optional<std::string>& branch,
                                 const std::optional<ObjectKey>& partition = std::nullopt);

 private:
  friend class Store;
  friend class StoreTestPeer;

  // The live chunk keys of a source through the chunk catalogue.
  EngineResult<std::vector<ObjectKey>> chunk_keys(std::string_view connector_id, std::string_view source_uri) const;
  // Visits those pieces with the read that confirmed each (a piece that
  // cannot be read is visited with its failed read); the first failure a
  // visit returns ends the visit. A piece `settled` answers true for is
  // passed over unread.
  using ChunkRecordVisit =
      std::function<EngineStatus(const ObjectKey&, const store::IndexEntry&, EngineResult<store::Record>&)>;
  using SettledPiece = std::function<bool(const store::IndexEntry&)>;
  EngineStatus visit_chunk_records(std::string_view connector_id, std::string_view source_uri,
                                   const ChunkRecordVisit& visit, const SettledPiece& settled = {}) const;
  // The live source state records of a source through their catalogue.
  EngineResult<std::vector<SourceState>> state_records(std::string_view connector_id,
                                                       std::string_view source_uri) const;
  // Whether a state read before is read again (so that damage since shows)
  // or answered from the memo.
  enum class StateRead : uint8_t { kReadAgain, kRememberedOrRead };
  // The candidates that are live source state records of that source.
  EngineResult<std::vector<SourceState>> checked_state_records(std::string_view connector_id,
                                                               std::string_view source_uri,
                                                               const std::vector<ObjectKey>& candidates,
                                                               StateRead read) const;
  // A source state record about to be written and what reading it back
  // would decode; remembered where the commit put it, so the next read of
  // the connector's states need not read it.
  struct WrittenState {
    ObjectKey key;
    std::optional<SyncSourceProvenance> decoded;
  };
  static std::vector<WrittenState> written_states(const std::vector<PendingRecord>& records);
  void remember_written_states(const std::vector<WrittenState>& written, const store::CommitOutcome& outcome);
  // What states_of answers, read now.
  EngineResult<SourceStates> read_states_of(std::string_view connector_id) const;
  // The newest state of one catalogue list answered from the memo, the list
  // pruned on the way; under the catalogue's mutex (source_connector.cc).
  bool newest_remembered_state(SourceKeyList& list, SourceStates& states) const;
  // The current record among one source file's state records: the highest
  // write group, the larger key on a tie; user_deleted from any of them.
  std::optional<SourceState> newest_record(const std::vector<SourceState>& records) const;
  // The SyncSourceProvenance at a place; none when the record is not a data
  // record or its provenance is absent or unreadable.
  EngineResult<std::optional<SyncSourceProvenance>> state_at(uint64_t segment_id, uint64_t offset) const;
  // The bytes of the first provenance section of the record at a place;
  // none for a commit or evict record or a record without one.
  EngineResult<std::optional<std::vector<uint8_t>>> read_provenance_payload(uint64_t segment_id,
                                                                           uint64_t offset) const;
  // The connector whose built catalogue lists the key; never builds.
  std::optional<std::string> catalogue_owner(SourceCatalogueKind which, const ObjectKey& key) const;
  template <typename Provenance>
  void fold_catalogue(SourceCatalogue& catalogue, SourceKeyLists& lists) const;
  template <typename Provenance>
  void prune_list(SourceKeyList& list) const;
  template <typename Provenance>
  std::vector<ObjectKey> catalogue_candidates(SourceCatalogueKind which, std::string_view connector_id,
                                              std::string_view source_uri) const;
  // Visits every live source state record whose provenance reads, in the key
  // index's order; the first read failure ends the visit.
  EngineStatus visit_states(const std::function<void(const ObjectKey&, const SyncSourceProvenance&)>& visit) const;
  EngineResult<uint64_t> tombstone_keys(const std::vector<ObjectKey>& chunk_keys,
                                        const std::vector<ObjectKey>& state_keys);
  void with_chunk_catalogue(const std::function<void(SourceCatalogue&)>& fn) const;
  void with_state_catalogue(const std::function<void(SourceCatalogue&)>& fn) const;

  // What the Store's write path and compaction hand in.
  void note_written(uint8_t record_type, const ObjectKey& key);
  void drop_segments(const std::set<uint64_t>& segment_ids) {
    states_.drop_segments(segment_ids);
    scopes_.drop_segments(segment_ids);
  }

  SourceStore& store_;
  // The catalogues' entries, each guarded by its catalogue's mutex.
  mutable std::mutex chunk_mutex_;
  mutable SourceCatalogue chunk_catalogue_;
  mutable SourceKeyLists chunk_sources_;
  mutable std::mutex state_mutex_;
  mutable SourceCatalogue state_catalogue_;
  mutable SourceKeyLists state_sources_;
  mutable SourceStateMemo states_;
  // The branch and partition of each piece found already carrying the
  // ones asked for.
  mutable PieceScopeMemo scopes_;
  // The last states_of answer of each connector and the stamp it was read
  // at; answers of an older stamp are let go at the next ask.
  struct KeptStates {
    store::IndexStamp stamp;
    std::shared_ptr<const SourceStates> states;
  };
  mutable std::mutex kept_states_mutex_;
  mutable std::unordered_map<std::string, KeptStates> kept_states_;
};

}  // namespace tq::engine
