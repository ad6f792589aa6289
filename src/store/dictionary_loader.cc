#include "store/dictionary_loader.h"

#include <map>
#include <optional>

#include "store/coding.h"
#include "store/segment_file.h"
#include "store/segment_scan.h"

namespace tq::store {

EngineResult<DictionarySet> read_dictionary_record(const fs::path& dir, FileSystem& fsys) {
  auto ids = list_segment_files(dir, fsys);
  if (!ids.ok()) return make_err(EngineError::from_io(ids.error()));
  std::map<uint16_t, std::vector<uint8_t>> found;
  for (auto id = ids->rbegin(); id != ids->rend(); ++id) {
    std::map<uint16_t, std::vector<uint8_t>> in_segment;  // a later record replaces an earlier one
    std::optional<EngineError> bad;
    auto scanned = visit_segment_file_records_of_type(dir, *id, record_type::kDictionary, [&](SegmentRecord&& sr) {
      if (bad) return;
      const DataBody* data = as_data(sr.record.body);
      if (!data) {
        bad = EngineError::corrupt("dictionary record body is not a Data body");
        return;
      }
      const Section* payload = data->find(SectionKind::DictionaryPayload);
      if (!payload) {
        bad = EngineError::corrupt("dictionary record has no DictionaryPayload section");
        return;
      }
      if (payload->bytes.size() < 2) {
        bad = EngineError::corrupt("dictionary payload shorter than its own dict_id field");
        return;
      }
      uint16_t dict_id = get_u16(payload->bytes.data());
      in_segment[dict_id].assign(payload->bytes.begin() + 2, payload->bytes.end());
    }, fsys);
    if (!scanned.ok()) return make_err(EngineError::from_io(scanned.error()));
    if (bad) return make_err(std::move(*bad));
    for (auto& [dict_id, bytes] : in_segment) found.try_emplace(dict_id, std::move(bytes));
    if (in_segment.empty()) continue;
    // Stop once the ids found so far are exactly 1..n.
    uint16_t expected = 1;
    bool gapless = true;
    for (const auto& [dict_id, bytes] : found) {
      if (dict_id != expected) {
        gapless = false;
        break;
      }
      ++expected;
    }
    if (gapless) break;
  }
  DictionarySet set;
  for (auto& [dict_id, bytes] : found) TQ_TRY(set.insert(dict_id, std::move(bytes)));
  return set;
}

}  // namespace tq::store
