/*
 * Brings the store in line with a connector's files: it decides by content stamp what a file
 * needs, embeds it, and commits the pieces, a failure record or a removal. Embedding takes no
 * store, so both commit functions read the stored state again and a forget made by the user
 * meanwhile still wins. Transient file failures go through the shared failure book and become a
 * stored failure only once it gives up. Removal has two ways in: a comparison with a whole walk,
 * and a list of paths known to have vanished. The structure memory is stored like a source but has
 * its own check and commit, and both removal paths pass it over.
 */
#include "watcher/source_bookkeeping.h"

#include <sys/stat.h>

#include <algorithm>
#include <unordered_set>

#include "daemon/pending_partition.h"
#include "local_state/connector_registry.h"
#include "ingest/source_failures.h"
#include "ingest/root_files.h"
#include "ingest/walk_rules.h"

namespace tq::watcher {
namespace {

using engine::SourceState;
using engine::SyncSourceProvenance;

constexpr std::string_view kStructureUri = engine::kConnectorStructureUri;

std::string lowercase_ascii(std::string text) {
  // Only A to Z change, whatever the locale: ".ZIP" becomes ".zip", and bytes of other letters
  // stay as they are.
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The stamp without its "-v<n>" ending.
std::string_view without_version(std::string_view hash) {
  if (!engine::parse_version_suffix(hash)) return hash;
  // Cuts at the last "-v", so "abc-v3" gives "abc" and "a-v1-v3" gives "a-v1". The result is a
  // view into the caller's string and must not outlive it.
  return hash.substr(0, hash.rfind("-v"));
}

engine::BranchChoice branch_for(const std::optional<std::string>& head_label) {
  engine::BranchChoice branch;
  if (head_label) {
    branch.kind = engine::BranchChoice::Kind::Branch;
    branch.branch = *head_label;
  } else {
    branch.kind = engine::BranchChoice::Kind::NoBranch;
  }
  return branch;
}

std::string with_recording_failure(std::string message, const EngineStatus& recorded) {
  // The file's own failure always comes first in the text; a failed recording is only added to it,
  // so the cause is not lost.
  if (recorded.ok()) return message;
  return message + " (and failed to record the failure itself: " + recorded.error().to_string() + ")";
}

// Hands a transient failure to the stall bookkeeping; the give-up text, when
// it returns one, is recorded as the file's failure.
EngineStatus triage_transient(engine::Store& store, std::string_view connector_id, const sources::SourceEntry& entry,
                              std::string_view content_hash, std::string_view message) {
  std::optional<std::string> give_up =
      ingest::failure_book().triage_file_failure(connector_id, entry, content_hash, message);
  // Until the book gives up nothing is written: the stored record stays as it was, and the failure
  // shows only in this pass's outcome.
  if (!give_up) return {};
  return record_source_failure(store, connector_id, entry.source_uri, content_hash, *give_up);
}

}  // namespace

WatchTarget watch_target_for_root(const fs::path& root) {
  struct stat st {};
  // lstat does not follow a link, so a root that is a link to a file is watched as itself, not
  // through its parent. A regular file "/a/export.json" gives "/a" with the flag set.
  if (::lstat(root.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode) && root.has_parent_path()) return WatchTarget{root.parent_path(), true};
    return WatchTarget{root, false};
  }
  // The root cannot be examined, perhaps because it does not exist yet, so its extension stands in
  // for its type: "/a/export.ZIP" gives "/a" with the flag set, "/a/notes" gives itself. An
  // existing folder named "x.json" never gets here.
  const std::string extension = lowercase_ascii(root.extension().string());
  if ((extension == ".json" || extension == ".zip") && root.has_parent_path())
    return WatchTarget{root.parent_path(), true};
  return WatchTarget{root, false};
}

std::vector<fs::path> path_and_canonical(const fs::path& path) {
  std::vector<fs::path> forms = {path};
  std::error_code ec;
  // Canonicalizing fails for a path that does not exist; the given form is then the only one.
  // Otherwise, with "/link" pointing to "/data", "/link/src" yields itself first and "/data/src"
  // second.
  const fs::path canonical = fs::canonical(path, ec);
  if (!ec && !ingest::same_path(canonical, path)) forms.push_back(canonical);
  return forms;
}

EngineResult<ContentDecision> source_content_decision(const engine::Store& store, std::string_view connector_id,
                                                      std::string_view source_uri, std::string_view new_hash) {
  TQ_ASSIGN_OR_RETURN(std::optional<SourceState> stored, store.sources().state(connector_id, source_uri));
  if (!stored) return ContentDecision::kIngest;
  const SyncSourceProvenance& state = stored->state;
  // Tested before any stamp, so an edit to a forgotten file does not bring it back.
  if (state.user_deleted) return ContentDecision::kUserDeleted;
  if (ingest::is_current(state, new_hash)) return ContentDecision::kUnchanged;
  // The same content under another version of the stamp: stored "abc-v1" against new "abc-v2" is a
  // reindex, while "abd-v2" is an ingest. A stored record that is not complete, or a stamp without
  // a version, falls through to an ingest. The suffix tests must stay ahead of the dereferences.
  if (state.ingest_status == "complete" && engine::parse_version_suffix(state.content_hash) &&
      engine::parse_version_suffix(new_hash) &&
      *engine::parse_version_suffix(state.content_hash) != *engine::parse_version_suffix(new_hash) &&
      without_version(state.content_hash) == without_version(new_hash)) {
    return ContentDecision::kReindex;
  }
  return ContentDecision::kIngest;
}

EmbeddedFile embed_extracted_file(const engine::EmbedderHandle& embedder, const engine::SourceChunkEmbedding& embed,
                                  std::string_view connector_id, ingest::ExtractedSource extracted) {
  EmbeddedFile file;
  // An extraction failure is marked as lasting, so commit_source_file records it at once instead
  // of handing it to the stall bookkeeping. The text is copied out before the move below, since it
  // lives inside the extracted value.
  if (const auto* failure = std::get_if<std::string>(&extracted.outcome)) {
    file.failure = *failure;
    file.transient = false;
    file.extracted = std::move(extracted);
    return file;
  }
  // This reference points into the extracted value, so the flags and the chunks, which also need
  // its tags, are taken before that value is moved into the result. Do not use the pieces after
  // the move.
  const auto& pieces = std::get<std::vector<ingest::ChunkPiece>>(extracted.outcome);
  ingest::record_chunk_flags(connector_id, pieces);
  std::vector<engine::SourceChunk> chunks = ingest::source_chunks_from_pieces(pieces, connector_id, extracted.tags);
  file.extracted = std::move(extracted);
  // A file without chunks is no failure: the commit then writes a complete record with no pieces.
  if (chunks.empty()) return file;

  EngineResult<std::pair<std::vector<engine::SourceChunk>, std::vector<std::vector<float>>>> embedded =
      [&]() -> EngineResult<std::pair<std::vector<engine::SourceChunk>, std::vector<std::vector<float>>>> {
    // The callback may split pieces further, so the chunks it returns, not the ones handed in, are
    // kept with the vectors. Without it the chunks go back unchanged beside one embedding request
    // for all their texts.
    if (embed) return embed(embedder, chunks);
    std::vector<std::string> texts;
    for (const engine::SourceChunk& chunk : chunks) texts.push_back(chunk.text);
    TQ_ASSIGN_OR_RETURN(std::vector<std::vector<float>> vectors, embedder.embed_documents(texts));
    return std::make_pair(chunks, std::move(vectors));
  }();
  if (!embedded.ok()) {
    file.failure = embedded.error().to_string();
    // Here the error text decides whether the failure is transient, and with it whether the commit
    // records it directly or counts it as a stall first.
    file.transient = ingest::classify_ingest_error(*file.failure);
    return file;
  }
  file.chunks = std::move(embedded->first);
  file.vectors = std::move(embedded->second);
  return file;
}

SourceSyncOutcome commit_source_file(engine::Store& store, std::string_view connector_id,
                                     const sources::SourceEntry& entry, const EmbeddedFile& file,
                                     const std::optional<ObjectKey>& partition,
                                     const std::optional<std::string>& head_label) {
  const std::string& hash = file.extracted.content_stamp;
  auto stored = store.sources().state(connector_id, entry.source_uri);
  if (!stored.ok()) return SourceSyncOutcome::failed(stored.error().to_string());
  if (*stored && (*stored)->state.user_deleted) return SourceSyncOutcome::of(SourceSyncOutcome::Kind::kUserDeleted);
  // Stands before the failure check: when the store already holds this content as current, a
  // failed embedding is not recorded and the file counts as unchanged. Only the branch label and
  // the partition are handed on, no pieces.
  if (*stored && ingest::is_current((*stored)->state, hash)) {
    auto refreshed = store.sources().reindex(connector_id, entry.source_uri, head_label, partition);
    if (!refreshed.ok()) return SourceSyncOutcome::failed(refreshed.error().to_string());
    return SourceSyncOutcome::of(SourceSyncOutcome::Kind::kUnchanged);
  }
  // Taken from the state before the commit. A source that so far has only a failed record already
  // exists, so its first success is reported as changed, not new.
  const bool is_new = !stored->has_value();

  if (file.failure) {
    // A lasting failure would come back with the same content, so it is stored under this stamp
    // right away; a transient one may pass, and the failure book decides when it has lasted too
    // long.
    if (!file.transient) {
      const EngineStatus recorded = record_source_failure(store, connector_id, entry.source_uri, hash, *file.failure);
      return SourceSyncOutcome::failed(with_recording_failure(*file.failure, recorded));
    }
    const EngineStatus recorded = triage_transient(store, connector_id, entry, hash, *file.failure);
    return SourceSyncOutcome::failed(with_recording_failure(*file.failure, recorded));
  }

  engine::SourceCommitRequest request;
  request.connector_id = std::string(connector_id);
  request.source_uri = entry.source_uri;
  request.chunks = file.chunks;
  request.embeddings = file.vectors;
  request.state.connector_id = request.connector_id;
  request.state.source_uri = entry.source_uri;
  request.state.content_hash = hash;
  // source_content_decision looks for exactly this status before it settles for a reindex instead
  // of a full ingest.
  request.state.ingest_status = "complete";
  request.state.mtime_ns = file.extracted.mtime_ns;
  request.state.size = file.extracted.size;
  request.partition = partition;
  request.branch = branch_for(head_label);
  auto committed = store.sources().commit_chunks(std::move(request));
  if (!committed.ok()) {
    // A failed commit is handled as transient whatever its text says, and the outcome carries the
    // commit's own message.
    const std::string message = committed.error().to_string();
    (void)triage_transient(store, connector_id, entry, hash, message);
    return SourceSyncOutcome::failed(message);
  }
  // Cleared only once the commit went through, so failures before a success do not count towards a
  // later give-up.
  ingest::failure_book().clear_stalled_file(connector_id, entry.source_uri);
  return SourceSyncOutcome::of(is_new ? SourceSyncOutcome::Kind::kIngestedNew
                                      : SourceSyncOutcome::Kind::kIngestedChanged);
}

EngineStatus record_source_failure(engine::Store& store, std::string_view connector_id, std::string_view source_uri,
                                   std::string_view content_hash, std::string_view message) {
  TQ_ASSIGN_OR_RETURN(std::optional<SourceState> stored, store.sources().state(connector_id, source_uri));
  // A failure record never replaces the user's forget.
  if (stored && stored->state.user_deleted) return {};
  std::string text(message);
  // The marker is added only when the stored record is for this same content and a retry was due.
  // A changed file has another stamp, so its first failure is stored without it.
  if (stored && stored->state.content_hash == content_hash && ingest::cap_retry_due(stored->state))
    text += " " + std::string(ingest::kCapRetryMarker);
  // A message that names the file by its raw bytes is kept with them
  // escaped, as the source URI keeps them: the record must read back.
  text = ingest::source_uri_form(text);
  engine::SourceFileDescriptor file;
  file.connector_id = std::string(connector_id);
  file.source_uri = std::string(source_uri);
  file.state.connector_id = file.connector_id;
  file.state.source_uri = file.source_uri;
  // The stamp of the content that failed: the next failure is compared with it to tell a repeat
  // from a new version of the file.
  file.state.content_hash = std::string(content_hash);
  file.state.ingest_status = "failed";
  file.state.error = std::move(text);
  // The chunk list is empty, since a failure has no pieces to embed; the descriptor carries the
  // whole record.
  TQ_TRY(store.sources().embed_and_commit({}, file));
  return {};
}

void flush_metadata_refreshes(engine::SharedStore& shared, std::string_view connector_id,
                              std::vector<MetadataRefresh>& pending, std::vector<SourceFailure>& failures) {
  if (pending.empty()) return;
  // The caller's list is emptied before the write, whatever comes of it, so a refresh that fails
  // is reported but not tried again from this list. The clear is needed because a moved-from
  // vector need not be empty.
  std::vector<MetadataRefresh> taken = std::move(pending);
  pending.clear();
  std::vector<engine::FileStatsItem> items;
  items.reserve(taken.size());
  for (const MetadataRefresh& refresh : taken) items.push_back({refresh.source_uri, refresh.size, refresh.mtime_ns});
  // The store is locked only now, with the items already built, to keep the time under the write
  // lock short. The guard lives until the function returns.
  engine::HeldStoreGuard held = shared.blocking_write_as(engine::HolderKind::watcher());
  auto written = held->sources().refresh_file_stats(connector_id, items);
  if (written.ok()) return;
  const std::string text = written.error().to_string();
  // The batch fails as one, so each of its files gets the same text: three pending refreshes and
  // one failed call add three failures.
  for (const MetadataRefresh& refresh : taken) failures.push_back(SourceFailure{refresh.source_uri, text});
}

namespace {

// Removes one source whose file is gone: its pieces and its record, or,
// for a source the user forgot, its pieces only (the record keeps the
// forget, so the file never comes back). None when there is nothing to
// count.
std::optional<SourceSyncOutcome> remove_gone_source(engine::Store& store, std::string_view connector_id,
                                                    const std::string& uri) {
  auto stored = store.sources().state(connector_id, uri);
  if (!stored.ok()) return SourceSyncOutcome::failed(stored.error().to_string());
  if (*stored && (*stored)->state.user_deleted) {
    if (auto forgotten = store.sources().forget_chunks(connector_id, uri); !forgotten.ok())
      return SourceSyncOutcome::failed(forgotten.error().to_string());
    return std::nullopt;
  }
  // A URI without a stored record comes this way too and is reported as removed when the call
  // succeeds.
  auto forgotten = store.sources().forget(connector_id, uri);
  if (!forgotten.ok()) return SourceSyncOutcome::failed(forgotten.error().to_string());
  return SourceSyncOutcome::of(SourceSyncOutcome::Kind::kRemoved);
}

// The connector's states in the catalogue rather than a read of every
// source record in the store; none, with the failure among the outcomes,
// when they cannot be read.
std::shared_ptr<const engine::SourceStates> read_known_states(
    engine::Store& store, std::string_view connector_id,
    std::vector<std::pair<std::string, SourceSyncOutcome>>& outcomes) {
  auto states = store.sources().states_of(connector_id);
  if (!states.ok()) {
    // The name in parentheses stands where a source URI would, as this failure belongs to the
    // whole connector and not to one file.
    outcomes.emplace_back("(deletion reconciliation)",
                          SourceSyncOutcome::failed("could not list this connector's known sources: " +
                                                    states.error().to_string()));
    return nullptr;
  }
  return *std::move(states);
}

// The URIs of those states, the structure memory's left out.
std::optional<std::set<std::string>> known_sources(engine::Store& store, std::string_view connector_id,
                                                   std::vector<std::pair<std::string, SourceSyncOutcome>>& outcomes) {
  auto states = read_known_states(store, connector_id, outcomes);
  if (!states) return std::nullopt;
  // Copied into an ordered set because remove_vanished_sources searches it by prefix; the copy
  // also leaves its iterators untouched while sources are removed from the store.
  std::set<std::string> known;
  for (const auto& [uri, state] : *states)
    if (uri != engine::kConnectorStructureUri) known.insert(uri);
  return known;
}

}  // namespace

std::vector<std::pair<std::string, SourceSyncOutcome>> reconcile_deleted_sources(
    engine::Store& store, std::string_view connector_id, const std::vector<sources::SourceEntry>& entries,
    const std::set<std::string>& kept, size_t left_out_as_private, WatchLog& log) {
  std::vector<std::pair<std::string, SourceSyncOutcome>> outcomes;
  // Keep this pointer until the end: the list of gone sources holds views of the URIs in this map,
  // and the removals below still read them.
  const std::shared_ptr<const engine::SourceStates> states = read_known_states(store, connector_id, outcomes);
  if (!states) return outcomes;
  // The count is 0 or 1, so five states with the structure memory among them make four known
  // sources. A connector that has only the structure memory counts as having none and raises no
  // warning.
  const size_t known = states->size() - states->count(std::string(engine::kConnectorStructureUri));
  // A folder whose every file is now left out as private was seen whole:
  // what was stored of those files must go.
  if (entries.empty() && left_out_as_private == 0 && known != 0) {
    log.line("connector " + std::string(connector_id) + ": walk found 0 files but the store has " +
             std::to_string(known) +
             " live source(s); skipping deletion reconciliation this pass (root may be transiently unavailable)");
    return outcomes;
  }
  // Looked up by hash rather than copied into ordered sets: an unchanged
  // pass meets every stored source here. Only the few gone ones are sorted,
  // so they are removed in source order.
  std::unordered_set<std::string_view> walked;
  walked.reserve(entries.size());
  for (const sources::SourceEntry& entry : entries) walked.insert(entry.source_uri);
  std::vector<std::string_view> gone;
  for (const auto& [uri, state] : *states) {
    if (uri == engine::kConnectorStructureUri || walked.contains(uri) || kept.contains(uri)) continue;
    // A kept entry that ends in "#" covers every member of that file: with "a.zip#" kept,
    // "a.zip#b/c.txt" stays though the walk did not list it. The cut is at the first "#" and
    // includes it.
    if (const size_t hash = uri.find('#'); hash != std::string::npos && kept.contains(uri.substr(0, hash + 1)))
      continue;
    gone.push_back(uri);
  }
  std::sort(gone.begin(), gone.end());
  for (const std::string_view uri : gone) {
    // A failed removal becomes an outcome of its own and the loop goes on, so one bad source does
    // not hold up the others.
    if (std::optional<SourceSyncOutcome> outcome = remove_gone_source(store, connector_id, std::string(uri)))
      outcomes.emplace_back(std::string(uri), std::move(*outcome));
  }
  return outcomes;
}

std::vector<std::pair<std::string, SourceSyncOutcome>> remove_vanished_sources(
    engine::Store& store, std::string_view connector_id, const std::vector<std::string>& vanished) {
  std::vector<std::pair<std::string, SourceSyncOutcome>> outcomes;
  // Saves reading the connector's states when nothing vanished.
  if (vanished.empty()) return outcomes;
  auto known = known_sources(store, connector_id, outcomes);
  if (!known) return outcomes;
  for (const std::string& file : vanished) {
    const std::string members = file + "#";
    // Names that share a prefix lie together in the set, so the scan starts at the file and stops
    // at the first name without that prefix. It cannot stop at the first stranger: for "a.zip" the
    // order is "a.zip", "a.zip!x", "a.zip#b", "a.zip.bak", and the member comes after "a.zip!x".
    for (auto it = known->lower_bound(file); it != known->end(); ++it) {
      const bool member = it->starts_with(members);
      if (*it != file && !member) {
        if (!it->starts_with(file)) break;
        continue;  // another file whose name only begins alike
      }
      if (std::optional<SourceSyncOutcome> outcome = remove_gone_source(store, connector_id, *it))
        outcomes.emplace_back(*it, std::move(*outcome));
    }
  }
  return outcomes;
}

EngineResult<StructureCheck> check_structure_memory(engine::Store& store, std::string_view connector_id,
                                                    std::string_view content_hash,
                                                    const std::optional<ObjectKey>& partition,
                                                    const std::optional<std::string>& head_label) {
  TQ_ASSIGN_OR_RETURN(std::optional<SourceState> stored, store.sources().state(connector_id, kStructureUri));
  // No outcome means the caller still has to embed and commit; the second value says that no
  // record exists yet, which commit_structure_memory takes as is_new.
  if (!stored) return StructureCheck{std::nullopt, true};
  if (stored->state.user_deleted) return StructureCheck{SourceSyncOutcome::of(SourceSyncOutcome::Kind::kUserDeleted)};
  if (ingest::is_current(stored->state, content_hash)) {
    // The text is the same, but the branch or the partition may have moved since, so both are
    // handed on even though nothing is embedded.
    auto refreshed = store.sources().reindex(connector_id, kStructureUri, head_label, partition);
    if (!refreshed.ok()) return StructureCheck{SourceSyncOutcome::failed(refreshed.error().to_string())};
    return StructureCheck{SourceSyncOutcome::of(SourceSyncOutcome::Kind::kUnchanged)};
  }
  return StructureCheck{std::nullopt, false};
}

SourceSyncOutcome commit_structure_memory(engine::Store& store, std::string_view connector_id,
                                          std::string_view content_hash,
                                          const EngineResult<std::pair<std::vector<engine::SourceChunk>,
                                                                       std::vector<std::vector<float>>>>& embedded,
                                          bool is_new, const std::optional<ObjectKey>& partition,
                                          const std::optional<std::string>& head_label) {
  // Unlike for files, a failed recording replaces the message instead of being added to it, and no
  // failure goes through the stall bookkeeping: each is recorded at once.
  const auto record_failure = [&](const std::string& message) {
    const EngineStatus recorded = record_source_failure(store, connector_id, kStructureUri, content_hash, message);
    if (!recorded.ok()) return SourceSyncOutcome::failed(recorded.error().to_string());
    return SourceSyncOutcome::failed(message);
  };
  // The user may have forgotten the structure memory while it was embedded.
  auto stored = store.sources().state(connector_id, kStructureUri);
  if (!stored.ok()) return SourceSyncOutcome::failed(stored.error().to_string());
  if (*stored && (*stored)->state.user_deleted) return SourceSyncOutcome::of(SourceSyncOutcome::Kind::kUserDeleted);
  // Comes after the check for a forget, so a failed embedding of a forgotten structure memory is
  // reported as the forget and not as a failure.
  if (!embedded.ok()) return record_failure(embedded.error().to_string());
  engine::SourceCommitRequest request;
  request.connector_id = std::string(connector_id);
  request.source_uri = std::string(kStructureUri);
  request.chunks = embedded->first;
  request.embeddings = embedded->second;
  request.state.connector_id = request.connector_id;
  request.state.source_uri = request.source_uri;
  request.state.content_hash = std::string(content_hash);
  request.state.ingest_status = "complete";
  request.partition = partition;
  request.branch = branch_for(head_label);
  auto committed = store.sources().commit_chunks(std::move(request));
  if (!committed.ok()) return record_failure(committed.error().to_string());
  return SourceSyncOutcome::of(is_new ? SourceSyncOutcome::Kind::kIngestedNew
                                      : SourceSyncOutcome::Kind::kIngestedChanged);
}

EngineResult<uint64_t> bind_pending_partitions(engine::SharedStore& shared, const fs::path& store_dir) {
  TQ_ASSIGN_OR_RETURN(daemon::ConnectorList registry, daemon::load_connector_registry(store_dir, *shared.file_system()));
  uint64_t bound = 0;
  // The loop runs over a copy because the registry itself is handed to each bind call, which may
  // change it; iterating over the original could then leave the loop with invalid references.
  const daemon::ConnectorList entries = registry;
  for (const daemon::ConnectorEntry& entry : entries) {
    // An entry that already has a partition is passed over even if a pending one is still noted.
    if (!entry.pending_partition || entry.partition_id) continue;
    // The first error ends the run and its count is not returned, though entries bound before it
    // have already been handled. A pending partition that is not found is no error, only left out
    // of the count.
    TQ_ASSIGN_OR_RETURN(bool found, daemon::bind_pending_partition(shared, store_dir, entry.connector_id,
                                                                   *entry.pending_partition, registry));
    if (found) ++bound;
  }
  return bound;
}

}  // namespace tq::watcher
