/*
 * Builds the plan in three steps over one walk of the index. The walk rates each live key by
 * itself and collects the keys into units, or into `loose` when they have none; then one hot
 * member makes its whole unit hot; last, if a budget is set and exceeded, whole candidates turn
 * cold, coolest first. The key lists hold pointers into the index's map, so the index must stay as
 * it is during the call; the plan itself holds copies.
 */
#include "store/placement_plan.h"

#include <algorithm>
#include <map>
#include <variant>
#include <vector>

#include "store/segment_reader.h"

namespace tq::store {

namespace {

constexpr uint64_t kDayMs = 86400000;

// A memory group id, or a connector file.
using Unit = std::variant<ObjectKey, SourceKey>;

// `any_hot` is set from the members' own temperatures and is not updated when the budget later
// turns the unit cold.
struct UnitMembers {
  std::vector<const ObjectKey*> keys;
  bool any_hot = false;
};

// Other record types return before any read, so only memory and source records cost file access. A
// memory record's group id wins over its connector file, which is tried when no group id can be
// had. A chunk and a source record meet in one unit because both yield a SourceKey, and units are
// keyed by its value. A failed read ends the whole plan; a record without a data body merely has
// no unit.
EngineResult<std::optional<Unit>> unit_of(const fs::path& dir, const IndexEntry& entry,
                                          const DictionarySet& dictionaries, const RecordDocuments& documents, FileSystem& fsys) {
  if (entry.record_type != record_type::kMemory && entry.record_type != record_type::kSource)
    return std::optional<Unit>();
  TQ_ASSIGN_OR_RETURN(Record rec, read_record_at(dir, entry.segment_id, entry.offset, dictionaries, fsys));
  const DataBody* data = as_data(rec.body);
  if (!data) return std::optional<Unit>();
  const Section* provenance = data->find(SectionKind::Provenance);
  if (entry.record_type == record_type::kMemory) {
    if (const Section* group = data->find(SectionKind::MemoryGroup))
      if (auto id = documents.memory_group_id(group->bytes)) return std::optional<Unit>(*id);
    if (provenance)
      if (auto source = documents.chunk_provenance(provenance->bytes)) return std::optional<Unit>(std::move(*source));
    return std::optional<Unit>();
  }
  if (provenance)
    if (auto source = documents.source_provenance(provenance->bytes)) return std::optional<Unit>(std::move(*source));
  return std::optional<Unit>();
}

}  // namespace

double key_temperature(const std::optional<AccessStat>& stat, const ObjectKey& key, uint64_t now_ms,
                       uint32_t cold_after_days) {
  // A setting of 0 counts as one day, which keeps the division below from dividing by zero.
  const double window = static_cast<double>(std::max<uint32_t>(cold_after_days, 1)) * static_cast<double>(kDayMs);
  // A key the tracker does not know is dated by the key itself and gets no extra, so it never
  // exceeds 1 and is cold on its own.
  const uint64_t last = stat ? stat->last_access_ms : key_time_ms(key);
  const double extra = (stat && stat->access_count > 0) ? static_cast<double>(stat->access_count - 1) : 0.0;
  const double age = last > now_ms ? 0.0 : static_cast<double>(now_ms - last);
  // With a window of 7 days and a last read 3.5 days ago, recency is 0.5: one read gives 0.5
  // (cold), two give 1.5 (hot). Once the window has passed, two reads give exactly 1 (cold), while
  // three give 2 and stay hot at any age.
  const double recency = std::clamp(1.0 - age / window, 0.0, 1.0);
  return recency + extra;
}

EngineResult<PlacementPlan> build_placement_plan(const fs::path& dir, const AccessTracker& tracker,
                                                 const KeyIndex& index, const DictionarySet& dictionaries,
                                                 const PlacementSettings& settings, const RecordDocuments& documents,
                                                 uint64_t now_ms, FileSystem& fsys) {
  PlacementPlan plan;
  plan.cold_compression = settings.cold_compression_enabled;
  std::unordered_map<ObjectKey, double, ObjectKeyHash> temperature;
  std::map<Unit, UnitMembers> units;
  std::vector<const ObjectKey*> loose;  // keys of no unit
  bool any_loose_hot = false;

  for (const auto& [key, entry] : index.entries()) {
    if (entry.deleted) continue;
    const double t = key_temperature(tracker.get(key), key, now_ms, settings.cold_after_days);
    const bool cold = t <= 1.0;
    temperature[key] = t;
    plan.cold[key] = cold;
    TQ_ASSIGN_OR_RETURN(std::optional<Unit> unit, unit_of(dir, entry, dictionaries, documents, fsys));
    if (unit) {
      UnitMembers& members = units[*unit];
      members.keys.push_back(&key);
      members.any_hot = members.any_hot || !cold;
    } else {
      loose.push_back(&key);
      any_loose_hot = any_loose_hot || !cold;
    }
  }

  // Done before the hot bytes are summed, so that members pulled up by a hot neighbour count
  // against the budget too.
  for (const auto& [unit, members] : units)
    if (members.any_hot)
      for (const ObjectKey* key : members.keys) plan.cold[*key] = false;

  if (!settings.local_hot_budget_bytes) return plan;
  const uint64_t budget = *settings.local_hot_budget_bytes;
  auto bytes_of = [&](const ObjectKey& key) -> uint64_t {
    auto stat = tracker.get(key);
    // Keys without statistics weigh nothing in the budget, as their size is not known here.
    return stat ? stat->record_bytes : 0;
  };
  uint64_t hot_bytes = 0;
  for (const auto& [key, cold] : plan.cold)
    if (!cold) hot_bytes += bytes_of(key);
  if (hot_bytes <= budget) return plan;

  struct Candidate {
    // Points into `units` or `loose`, neither of which may change once candidates are gathered.
    const std::vector<const ObjectKey*>* keys;
    uint64_t bytes = 0;
    double score = 0;
  };
  std::vector<Candidate> candidates;
  auto add_candidate = [&](const std::vector<const ObjectKey*>& keys) {
    Candidate c{&keys, 0, -1.0};
    bool first = true;
    for (const ObjectKey* key : keys) {
      c.bytes += bytes_of(*key);
      const double t = temperature[*key];
      c.score = first ? t : std::max(c.score, t);
      first = false;
    }
    candidates.push_back(c);
  };
  for (const auto& [unit, members] : units)
    if (members.any_hot) add_candidate(members.keys);
  // Keys without a unit stand or fall together as one candidate, rated by the hottest of them.
  if (any_loose_hot) add_candidate(loose);
  // Stable, so equal scores turn cold in the order of the unit map, with the loose keys last.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score < b.score; });
  // For units of 30, 20 and 50 hot bytes scored 1.5, 2 and 5 and a budget of 60, the total goes
  // 100, 70, 50: the first two turn cold and the third stays hot.
  for (const Candidate& c : candidates) {
    if (hot_bytes <= budget) break;
    for (const ObjectKey* key : *c.keys) plan.cold[*key] = true;
    hot_bytes = c.bytes >= hot_bytes ? 0 : hot_bytes - c.bytes;
  }
  return plan;
}

EngineResult<PlacementPlan> build_placement_plan(const fs::path& dir, const AccessTracker& tracker,
                                                 const KeyIndex& index, const DictionarySet& dictionaries,
                                                 const PlacementSettings& settings, const RecordDocuments& documents, FileSystem& fsys) {
  // The clock is read once, so all keys are rated against the same moment.
  return build_placement_plan(dir, tracker, index, dictionaries, settings, documents, unix_millis_now(), fsys);
}

}  // namespace tq::store
