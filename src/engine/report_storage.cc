// The storage report that diagnostics shows and the split of the live
// memories beside its count. Both run under the caller's hold of the store;
// the report cache has its own mutex because the compaction pass fills it,
// and it is never held during a measurement.
#include <set>

#include "base/time.h"
#include "engine/record_documents.h"
#include "engine/store.h"
#include "engine/store_settings.h"

namespace tq::engine {

namespace {

// A compaction pass's figures are reused once while younger than this.
constexpr uint64_t kFreshFiguresMs = 59999;

}  // namespace

// Although const, this uses up the cached report: the first caller takes it, and the next one
// measures unless the cache has been filled again. An empty optional means reports are disabled,
// not that measuring failed.
EngineResult<std::optional<store::StorageReport>> Store::storage_report() const {
  if (env_.settings.storage_report_disabled) return std::optional<store::StorageReport>();
  std::optional<std::pair<store::StorageReport, uint64_t>> cached;
  std::optional<store::TombstoneDetail> detail;
  storage_reports_.with_cache([&](StorageReportCache& cache) {
    cached = std::move(cache.latest);
    // Moving out of an optional leaves it engaged with a moved-from value, so the reset is what
    // marks the cache empty. The tombstone detail is copied instead and stays for later
    // measurements.
    cache.latest.reset();
    detail = cache.tombstone_detail;
  });
  const uint64_t now = env_.clock();
  // An age of 59999 ms is still reused, while 60000 leads to a new measurement; the stale report
  // is dropped either way.
  if (cached && store::elapsed_ms(now, cached->second) <= kFreshFiguresMs)
    return std::optional<store::StorageReport>(std::move(cached->first));
  TQ_ASSIGN_OR_RETURN(store::StorageReport report,
                      store::measure_store_for_report(dir_, writer_.active_segment_id(), key_index_, now,
                                                      store::report_compaction_settings(), detail,
                                                      record_documents(), file_system()));
  return std::optional<store::StorageReport>(std::move(report));
}

EngineStatus Store::request_storage_report() {
  // Emptying the cache first makes the call below measure, unless the cache is refilled in
  // between. If measuring fails, the error returns before set_requested is reached.
  storage_reports_.with_cache([](StorageReportCache& cache) { cache.latest.reset(); });
  TQ_ASSIGN_OR_RETURN(std::optional<store::StorageReport> report, storage_report());
  if (report) storage_reports_.set_requested(std::move(report));
  return {};
}

store::TombstoneDetail measure_forgotten_places(const ForgottenPlaces& places, uint64_t now_unix_ms) {
  return store::measure_tombstone_detail(places.dir, places.locations, now_unix_ms, record_documents(),
                                         *places.file_system);
}

EngineResult<LiveBreakdown> Store::live_breakdown(const ObjectKey& current_partition) const {
  if (!derived_.filter_index)
    return make_err(EngineError::recovery_required("the filter index was not built at open"));
  const FilterIndex& filter = *derived_.filter_index;

  TQ_ASSIGN_OR_RETURN(std::vector<PartitionEntry> partitions, partitions_.list(true));
  std::set<ObjectKey> archived;
  for (const PartitionEntry& p : partitions)
    if (p.archived) archived.insert(p.id);

  // Gathered from every entry, pending ones included, so membership is only a hint that a memory
  // may be superseded; the edges decide below.
  std::set<ObjectKey> superseded_targets;
  for (const auto& [key, entry] : filter)
    superseded_targets.insert(entry.supersedes_targets.begin(), entry.supersedes_targets.end());

  LiveBreakdown out;
  out.live = filter.size();
  auto count_listable = [&](const ObjectKey& partition) {
    ++out.listable;
    if (partition == current_partition) ++out.listable_in_current_partition;
  };
  std::vector<std::pair<ObjectKey, ObjectKey>> closer_look;
  // Each entry ends up as listable, pending or superseded. The archived count is separate and
  // overlaps them. Of 10 memories, 7 without a hint count at once; if the other 3 prove pending,
  // superseded and neither, listable is 8.
  for (const auto& [key, entry] : filter) {
    if (archived.contains(entry.partition_id)) ++out.in_archived_partitions;
    if (entry.pending || superseded_targets.contains(key))
      closer_look.emplace_back(key, entry.partition_id);
    else
      count_listable(entry.partition_id);
  }

  for (const auto& [key, partition] : closer_look) {
    TQ_ASSIGN_OR_RETURN(std::optional<MemoryObject> object, load_object(key));
    // A key that loads no object still counts as listable, which keeps the three counts adding up
    // to live.
    if (!object) {
      count_listable(partition);
      continue;
    }
    if (object->pending) {
      ++out.pending;
      continue;
    }
    // Pending was tested first, so a memory that is both counts only as pending. An incoming edge
    // supersedes only while its other end is in the key index and not deleted.
    const bool superseded = std::any_of(object->edges.begin(), object->edges.end(), [&](const MemoryEdge& edge) {
      if (edge.direction != ranking::EdgeDirection::In || edge.relation_type != "supersedes") return false;
      auto other = key_index_.get(edge.key);
      return other && !other->deleted;
    });
    if (superseded)
      ++out.superseded;
    else
      count_listable(partition);
  }
  return out;
}

}  // namespace tq::engine
