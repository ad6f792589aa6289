#include "store/index_walk.h"

#include <algorithm>

#include "workers/worker_pool.h"

namespace tq::store {

namespace {

// Cuts per thread: pieces between random cuts differ in length, and more of
// them even out the threads' shares.
constexpr size_t kCutsPerThread = 8;

// The first node of the chain, and the first node of one bucket in each of
// `wanted` spans of the table, in address order.
std::vector<IndexEntryRef> cuts_of(const KeyIndex::Map& map, size_t wanted) {
  std::vector<IndexEntryRef> cuts{&*map.begin()};
  const size_t buckets = map.bucket_count();
  for (size_t i = 1; i < wanted; ++i) {
    for (size_t b = buckets * i / wanted; b < buckets * (i + 1) / wanted; ++b) {
      if (map.begin(b) != map.end(b)) {
        cuts.push_back(&*map.begin(b));
        break;
      }
    }
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  return cuts;
}

}  // namespace

std::vector<std::vector<IndexEntryRef>> index_in_pieces(const KeyIndex& index, workers::WorkerPool& pool) {
  const KeyIndex::Map& map = index.entries();
  if (map.empty()) return {};
  const std::vector<IndexEntryRef> cuts = cuts_of(map, kCutsPerThread * pool.parallelism());
  auto cut_at = [&](IndexEntryRef node) {
    auto at = std::lower_bound(cuts.begin(), cuts.end(), node);
    return at != cuts.end() && *at == node ? static_cast<size_t>(at - cuts.begin()) : cuts.size();
  };
  std::vector<std::vector<IndexEntryRef>> pieces(cuts.size());
  std::vector<size_t> next(cuts.size(), cuts.size());  // the cut that ends each piece
  pool.run(cuts.size(), [&](size_t i) {
    std::vector<IndexEntryRef>& piece = pieces[i];
    piece.reserve(2 * map.size() / cuts.size());
    auto it = map.find(cuts[i]->first);
    do {
      piece.push_back(&*it);
      ++it;
    } while (it != map.end() && (next[i] = cut_at(&*it)) == cuts.size());
  });
  std::vector<std::vector<IndexEntryRef>> in_order;
  in_order.reserve(cuts.size());
  for (size_t i = cut_at(&*map.begin()); i < cuts.size() && in_order.size() < cuts.size(); i = next[i]) in_order.push_back(std::move(pieces[i]));
  return in_order;
}

}  // namespace tq::store
