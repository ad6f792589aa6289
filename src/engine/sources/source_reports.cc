// Listings and counts over every live source state record, read afresh on
// each call: the source uris of one connector (the watcher compares them
// with what is on disk), the sources the user forgot, and the per-connector
// figures of diagnostics. The first record that cannot be read ends a call.
#include <algorithm>
#include <charconv>

#include "engine/sources/connector_sources.h"

namespace tq::engine {

// Works from the right, so only the last "-v" counts: "a-v2-v7" gives 7 and "ab-v+12" gives 12,
// while "a-v3-v" gives none because nothing follows its last marker.
std::optional<uint32_t> parse_version_suffix(std::string_view text) {
  const size_t at = text.rfind("-v");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view digits = text.substr(at + 2);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  uint32_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The digits were checked above, so what is caught here is a number too large for 32 bits:
  // "-v4294967295" still parses, "-v4294967296" gives none.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Walks the whole key index and hands the visitor each live source record that has a state; a
// record without one is passed over silently. An error may come after some visits have already
// run, so the callers below return the error and drop what they had gathered.
EngineStatus ConnectorSources::visit_states(
    const std::function<void(const ObjectKey&, const SyncSourceProvenance&)>& visit) const {
  for (const auto& [key, entry] : store_.key_index().entries()) {
    if (entry.deleted || entry.record_type != store::record_type::kSource) continue;
    TQ_ASSIGN_OR_RETURN(std::optional<SyncSourceProvenance> state, state_at(entry.segment_id, entry.offset));
    if (state) visit(key, *state);
  }
  return {};
}

EngineResult<std::set<std::string>> ConnectorSources::uris(std::string_view connector_id) const {
  std::set<std::string> uris;
  TQ_TRY(visit_states([&](const ObjectKey&, const SyncSourceProvenance& state) {
    // The structure record describes the connector as a whole and has no file on disk to be
    // compared with, so it is left out. The set folds several records of one source into one uri.
    if (state.connector_id == connector_id && state.source_uri != kConnectorStructureUri) uris.insert(state.source_uri);
  }));
  return uris;
}

EngineResult<std::vector<SourceKey>> ConnectorSources::forgotten() const {
  std::vector<SourceKey> sources;
  TQ_TRY(visit_states([&](const ObjectKey&, const SyncSourceProvenance& state) {
    if (state.user_deleted) sources.push_back(SourceKey{state.connector_id, state.source_uri});
  }));
  // One source can have several live records, and std::unique removes only neighbours, so equal
  // sources must first be sorted next to each other.
  std::sort(sources.begin(), sources.end());
  sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
  return sources;
}

// Counts records in one walk, then turns the per-source tallies into duplicate counts once the
// walk is complete, since a duplicate shows only after all records are seen.
EngineResult<std::unordered_map<std::string, ConnectorSourceStats>> ConnectorSources::stats() const {
  std::unordered_map<std::string, ConnectorSourceStats> stats;
  std::unordered_map<std::string, std::pair<std::string, uint64_t>> records_per_source;  // list key -> (connector, n)
  TQ_TRY(visit_states([&](const ObjectKey& key, const SyncSourceProvenance& state) {
    // Tallied before the structure record is turned away below, so a doubled structure record
    // still counts as a duplicate though it never counts as a file.
    auto& tally = records_per_source[source_list_key(state.connector_id, state.source_uri)];
    tally.first = state.connector_id;
    ++tally.second;
    if (state.source_uri == kConnectorStructureUri) return;

    ConnectorSourceStats& connector = stats[state.connector_id];
    ++connector.files;
    if (state.ingest_status == "complete") {
      // With a current version of 7, a hash ending in "-v6" is counted and one ending in "-v7" is
      // not; a hash without a version suffix is not counted either.
      const std::optional<uint32_t> version = parse_version_suffix(state.content_hash);
      if (version && *version != kCurrentIngestVersion) ++connector.reindex_remaining_files;
    }
    if (state.ingest_status == "failed") {
      ++connector.failed;
      connector.failures.push_back(
          ConnectorFailure{state.source_uri, state.error.value_or("(no error message recorded)")});
    } else {
      ++connector.synced;
    }
    // The time comes from the record's key, and the walk promises no time order, hence the running
    // maximum.
    connector.last_sync_unix_ms = std::max(connector.last_sync_unix_ms, key.unix_ms());
  }));
  // Counts sources, not surplus records: a source with three live records adds one.
  for (const auto& [name, tally] : records_per_source)
    if (tally.second > 1) ++stats[tally.first].duplicate_live_sources;
  return stats;
}

}  // namespace tq::engine
