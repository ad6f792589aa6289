/*
 * Builds the page that a ranking pass reorders: a slice of the candidates, plus groups that tie
 * each memory to the candidates that hit it. build_rank_page retries with a larger slice when too
 * few distinct memories turn up, rebuilding the page each time but keeping its store reads in a
 * map local to the call. The candidates and slots run in parallel and a slot is an index into the
 * groups, so the three must change together.
 */
#include "ranking/rank_groups.h"

#include <algorithm>
#include <map>

#include "ranking/float_order.h"
#include "ranking/text_units.h"

namespace tq::ranking {

namespace {

struct MemoryKeys {
  std::vector<ObjectKey> keys;  // piece order; the candidate's own key for a whole memory
  std::string text;
};

void sort_by_distance(std::vector<RecallCandidate>& page) {
  // Integer keys keep this a strict ordering even for NaN distances, which std::stable_sort needs;
  // equal distances are settled by object key.
  std::stable_sort(page.begin(), page.end(), [](const RecallCandidate& a, const RecallCandidate& b) {
    const int32_t ka = total_order_key(a.distance), kb = total_order_key(b.distance);
    if (ka != kb) return ka < kb;
    return a.key < b.key;
  });
}

}  // namespace

uint64_t median_text_chars(const std::vector<RecallCandidate>& page) {
  if (page.empty()) return 0;
  std::vector<uint64_t> lengths;
  lengths.reserve(page.size());
  for (const RecallCandidate& c : page) lengths.push_back(char_count(c.text));
  std::sort(lengths.begin(), lengths.end());
  // For an even count this is the upper of the two middle values: lengths 10, 20, 30 and 40 give
  // 30.
  return lengths[lengths.size() / 2];
}

EngineResult<RankPage> build_rank_page(const RankingStore& store, const std::vector<RecallCandidate>& candidates,
                                       uint64_t depth, uint64_t sort_median_limit) {
  // Attempts re-read the same memories; each is read once per pass.
  std::map<ObjectKey, MemoryKeys> memories;
  // The returned pointers survive later insertions because std::map does not move its nodes. The
  // key list is never empty, so front() and back() below are valid.
  auto memory_of = [&](const RecallCandidate& c) -> EngineResult<const MemoryKeys*> {
    auto found = memories.find(c.key);
    if (found != memories.end()) return &found->second;
    TQ_ASSIGN_OR_RETURN(std::optional<MemoryGroupView> view, store.object_detail(c.key));
    MemoryKeys keys;
    if (view && !view->piece_keys.empty()) {
      keys.keys = view->piece_keys;
      keys.text = join_text_parts(*view);
    } else {
      keys.keys = {c.key};
      keys.text = c.text;
    }
    return &memories.emplace(c.key, std::move(keys)).first->second;
  };

  RankPage page;
  for (uint64_t m = 1;; m *= 2) {
    const uint64_t wanted = m * depth;
    // Each attempt starts afresh, since a larger slice can change the median, the order and so
    // which candidate opens a group.
    page = RankPage{};
    page.candidates = take_with_nearest(candidates, wanted);
    if (sort_median_limit == 0 || median_text_chars(page.candidates) < sort_median_limit) {
      sort_by_distance(page.candidates);
    }
    page.slots.assign(page.candidates.size(), std::nullopt);
    for (size_t i = 0; i < page.candidates.size(); ++i) {
      const RecallCandidate& c = page.candidates[i];
      TQ_ASSIGN_OR_RETURN(const MemoryKeys* memory, memory_of(c));
      const auto own = std::find(memory->keys.begin(), memory->keys.end(), c.key);
      const uint64_t position = own == memory->keys.end() ? 0 : static_cast<uint64_t>(own - memory->keys.begin());
      const ObjectKey& first = memory->keys.front();
      auto existing = std::find_if(page.groups.begin(), page.groups.end(),
                                   [&](const RankGroup& g) { return g.first_key == first; });
      // A further hit joins its group even when the page already has depth groups. Only new groups
      // are refused, and their candidates keep an empty slot.
      if (existing != page.groups.end()) {
        existing->hit_pieces.push_back(position);
        page.slots[i] = static_cast<size_t>(existing - page.groups.begin());
        continue;
      }
      if (page.groups.size() >= depth) continue;
      RankGroup group;
      group.text = memory->text;
      group.hit_pieces = {position};
      group.tags = c.tags;
      group.first_key = first;
      group.last_key = memory->keys.back();
      group.partition_id = c.partition_id;
      group.piece_count = memory->keys.size();
      group.direct = !c.provenance.has_value();
      for (const ObjectKey& key : memory->keys) {
        group.user = group.user || store.is_user_role_key(key);
        group.injection_flagged = group.injection_flagged || store.is_injection_key(key);
      }
      page.slots[i] = page.groups.size();
      page.groups.push_back(std::move(group));
    }
    // With depth 20, 20 candidates falling into 18 memories lead to a second attempt with 40. A
    // slice shorter than wanted means there is nothing more to take.
    if (page.groups.size() >= depth || page.candidates.size() < wanted || m == 4) break;
  }
  return page;
}

}  // namespace tq::ranking
