#include "store/dictionary_loader.h"

#include "store/coding.h"
#include "store/segment_file.h"
#include "store/segment_scan.h"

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
  for (auto& [dict_id, bytes] : in_segment) found_.try_emplace(dict_id, std::move(bytes));
  if (in_segment.empty()) return false;
  // Over once the ids found so far are exactly 1..n.
  uint16_t expected = 1;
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

EngineResult<DictionarySet> read_dictionary_record(const fs::path& dir, FileSystem& fsys) {
  auto ids = list_segment_files(dir, fsys);
  if (!ids.ok()) return make_err(EngineError::from_io(ids.error()));
  DictionarySearch search;
  for (auto id = ids->rbegin(); id != ids->rend(); ++id) {
    auto scanned = visit_segment_file_records_of_type(
        dir, *id, record_type::kDictionary, [&](SegmentRecord&& sr) { search.take(sr); }, fsys);
    if (!scanned.ok()) return make_err(EngineError::from_io(scanned.error()));
    if (search.end_segment()) break;
  }
  return search.result();
}

}  // namespace tq::store
