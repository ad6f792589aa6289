/*
 * Finds a store's current dictionaries by walking its segments from the newest to the oldest.
 * read_dictionary_record scans them in batches, then feeds the records in walk order to a
 * DictionarySearch: take for each record, end_segment after each segment, result once at the end.
 * The search stops early when the ids found run from 1 without a gap, or at the first bad record.
 */
#include "store/dictionary_loader.h"

#include <algorithm>

#include "store/coding.h"
#include "store/segment_file.h"
#include "store/segment_scan.h"
#include "workers/worker_pool.h"

namespace tq::store {

void DictionarySearch::take(const SegmentRecord& sr) {
  if (bad_) return;
  const DataBody* data = as_data(sr.record.body);
  if (!data) {
    bad_ = EngineError::corrupt("dictionary record body is not a Data body");
    return;
  }
  const Section* payload = data->find(SectionKind::DictionaryPayload);
  if (!payload) {
    bad_ = EngineError::corrupt("dictionary record has no DictionaryPayload section");
    return;
  }
  if (payload->bytes.size() < 2) {
    bad_ = EngineError::corrupt("dictionary payload shorter than its own dict_id field");
    return;
  }
  uint16_t dict_id = get_u16(payload->bytes.data());
  in_segment_[dict_id].assign(payload->bytes.begin() + 2, payload->bytes.end());
}

bool DictionarySearch::end_segment() {
  if (bad_) return true;
  std::map<uint16_t, std::vector<uint8_t>> in_segment = std::move(in_segment_);
  in_segment_.clear();
  // try_emplace keeps what a newer segment gave for the same id; within one segment, take has
  // already let the last record win.
  for (auto& [dict_id, bytes] : in_segment) found_.try_emplace(dict_id, std::move(bytes));
  if (in_segment.empty()) return false;
  // Over once the ids found so far are exactly 1..n.
  uint16_t expected = 1;
  // Ids 2 and 3 alone fail at the first comparison and the walk goes on; once an older segment
  // adds 1, the keys read 1, 2, 3 and the search is over.
  for (const auto& [dict_id, bytes] : found_) {
    if (dict_id != expected) return false;
    ++expected;
  }
  return true;
}

EngineResult<DictionarySet> DictionarySearch::result() {
  if (bad_) return make_err(std::move(*bad_));
  DictionarySet set;
  for (auto& [dict_id, bytes] : found_) TQ_TRY(set.insert(dict_id, std::move(bytes)));
  return set;
}

EngineResult<DictionarySet> read_dictionary_record(const fs::path& dir, FileSystem& fsys, workers::WorkerPool* pool) {
  auto ids = list_segment_files(dir, fsys);
  if (!ids.ok()) return make_err(EngineError::from_io(ids.error()));
  const std::vector<uint64_t> newest_first(ids->rbegin(), ids->rend());
  // Segments are read a few at a time, each into its own list, and their
  // records taken newest first as one walk takes them; what was read past
  // the segment that settles the search is not looked at.
  const size_t at_once = pool ? pool->parallelism() : 1;
  DictionarySearch search;
  for (size_t first = 0; first < newest_first.size(); first += at_once) {
    const size_t n = std::min(at_once, newest_first.size() - first);
    std::vector<std::vector<SegmentRecord>> found(n);
    std::vector<IoStatus> scanned(n);
    // Each task writes only its own slot of found and scanned, so no lock is needed.
    const auto scan = [&](size_t i) {
      scanned[i] = visit_segment_file_records_of_type(
          dir, newest_first[first + i], record_type::kDictionary,
          [&found, i](SegmentRecord&& sr) { found[i].push_back(std::move(sr)); }, fsys);
    };
    if (n > 1)
      pool->run(n, scan);
    else
      scan(0);
    for (size_t i = 0; i < n; ++i) {
      // A read error counts only when the walk reaches its segment; one past the settling segment
      // is ignored with the rest of the batch.
      if (!scanned[i].ok()) return make_err(EngineError::from_io(scanned[i].error()));
      for (const SegmentRecord& sr : found[i]) search.take(sr);
      if (search.end_segment()) return search.result();
    }
  }
  return search.result();
}

}  // namespace tq::store
